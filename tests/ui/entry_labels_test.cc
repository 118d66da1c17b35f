// The labels of the main dialog's drive list: image files of one name told apart by folder, and
// names shortened in their middle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/entry_labels.h"

namespace mirrane::ui {
namespace {

// Runs two functions over tables of cases, each table feeding one parameterised test. ImageLabels
// gets the image paths together with the drives' names, since the label of one image depends on
// the other names beside it, and its whole result is compared at once. MiddleEllipsis is checked
// for its exact text and against its limit.
struct LabelCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold letters,
  // digits or underscores alone.
  const char* what;
  std::vector<std::wstring> paths;
  std::vector<std::wstring> drives;
  // One label for each path, in the order of the paths; the drives get none here.
  std::vector<std::wstring> labels;
};

class ImageLabelsTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ImageLabelsTest, TellsImagesOfOneNameApart) {
  const LabelCase& c = GetParam();
  EXPECT_EQ(c.labels, ImageLabels(c.paths, c.drives));
}

// A label takes as few trailing folders as set it apart: of x\a, y\a and z, the first two need
// both parts while z stands alone. A clash with a drive's name also adds the folder, even for a
// single image, and names that differ in case alone count as different.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageLabelsTest,
    ::testing::Values(
        LabelCase{"AloneTheNameAlone", {L"C:\\Documents\\a\\disc.iso"}, {}, {L"disc.iso"}},
        LabelCase{"DifferentNamesStayBare",
                  {L"C:\\a\\one.iso", L"C:\\a\\two.img"},
                  {},
                  {L"one.iso", L"two.img"}},
        LabelCase{"OneNameTwoFolders",
                  {L"C:\\Documents\\a\\disc.iso", L"C:\\Documents\\b\\disc.iso"},
                  {},
                  {L"disc.iso (a)", L"disc.iso (b)"}},
        LabelCase{"TheFoldersShareTheirLastName",
                  {L"C:\\x\\a\\disc.iso", L"D:\\y\\a\\disc.iso", L"C:\\z\\disc.iso"},
                  {},
                  {L"disc.iso (x\\a)", L"disc.iso (y\\a)", L"disc.iso (z)"}},
        LabelCase{"ForwardSlashes",
                  {L"/home/u/a/disc.iso", L"/home/u/b/disc.iso"},
                  {},
                  {L"disc.iso (a)", L"disc.iso (b)"}},
        LabelCase{"TheSamePathTwiceIsOneFile",
                  {L"C:\\a\\disc.iso", L"C:\\a\\disc.iso"},
                  {},
                  {L"disc.iso", L"disc.iso"}},
        LabelCase{
            "ANameThatADriveHas", {L"C:\\images\\E: CDROM"}, {L"E: CDROM"}, {L"E: CDROM (images)"}},
        LabelCase{"OnlyTheCaseDiffers",
                  {L"C:\\a\\Disc.iso", L"C:\\b\\disc.iso"},
                  {},
                  {L"Disc.iso", L"disc.iso"}}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.what); });

struct EllipsisCase {
  std::wstring text;
  std::size_t limit;
  std::wstring shortened;
};

class MiddleEllipsisTest : public ::testing::TestWithParam<EllipsisCase> {};

TEST_P(MiddleEllipsisTest, KeepsTheStartAndTheEnd) {
  const EllipsisCase& c = GetParam();
  const std::wstring shortened = MiddleEllipsis(c.text, c.limit);
  EXPECT_EQ(c.shortened, shortened);
  EXPECT_LE(shortened.size(), c.limit);
}

// At limit 24 the three dots leave 21 characters, split into 11 from the start and 10 from the
// end; at 7 they leave two and two. At limit 4 the text is simply cut, without dots.
INSTANTIATE_TEST_SUITE_P(
    Cases, MiddleEllipsisTest,
    ::testing::Values(EllipsisCase{L"disc.iso", 8, L"disc.iso"},
                      EllipsisCase{L"disc.iso", 30, L"disc.iso"},
                      EllipsisCase{L"debian-12.5.0-amd64-netinst-with-firmware-and-more.iso", 24,
                                   L"debian-12.5...d-more.iso"},
                      EllipsisCase{L"abcdefghij", 7, L"ab...ij"},
                      EllipsisCase{L"abcdefghij", 4, L"abcd"}));

}  // namespace
}  // namespace mirrane::ui
