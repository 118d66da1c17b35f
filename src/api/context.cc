/*
 * Keeps each owning pointer and the session's plain pointer to the same object in step: adopting
 * stores the object before the session points to it, and resetting clears the session's pointer
 * before destroying it.
 */
#include "api/context.h"

#include "drives/opened_drive.h"
#include "transport/transport.h"

ExtractionContext::ExtractionContext() = default;
ExtractionContext::~ExtractionContext() = default;

void ExtractionContext::AdoptTransport(std::unique_ptr<mirrane::IOManager> newTransport) {
  transport = std::move(newTransport);
  session.transport = transport.get();
}

void ExtractionContext::AdoptDrive(std::unique_ptr<mirrane::RedirectedObject> newDrive) {
  drive = std::move(newDrive);
  session.drive = drive.get();
}

void ExtractionContext::ResetTransport() {
  session.transport = nullptr;
  transport.reset();
}

void ExtractionContext::ResetDrive() {
  session.drive = nullptr;
  drive.reset();
}
