/*
 * Mirrane: share a local drive or a disk image with a remote device.
 *
 * The flat C interface of the library, identical on Windows (Mirrane.dll, 32-bit, cdecl exports)
 * and on POSIX systems (libmirrane.so). Every function returns a result code (0 success,
 * negative failure; see CDExtractionGetErrorStringA/W), a handle, a pointer or a plain integer.
 *
 * Strings: the W forms take wide strings (UTF-16 on Windows, the platform's wide strings on
 * POSIX); the A forms take 8-bit strings in the system code page on Windows and UTF-8 on POSIX.
 *
 * No exception leaves the library. When memory runs out inside a function it returns its failure
 * value: null for a handle or pointer, 0 (or MIRRANE_KIND_NONE) for a plain integer, and as result
 * code MIRRANE_E_CANNOT_INITIALISE (starting the library, trust settings),
 * MIRRANE_E_CANNOT_OPEN_DRIVE (connecting, putting in a new medium) or MIRRANE_E_DRIVE_IO_ERROR
 * (closing, removing a medium, image copies). What was set before stays as it was; a context that
 * failed to connect is closed and released as usual.
 */
#ifndef MIRRANE_MIRRANE_H_
#define MIRRANE_MIRRANE_H_

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <stdint.h>
#include <wchar.h>

#include "mirrane/result_codes.h"
#include "mirrane/version.h"

#ifdef _WIN32
#include <windows.h>
#define MIRRANE_CALL __cdecl
#define MIRRANE_API
typedef HWND MirraneWindow;
#else
#define MIRRANE_CALL
#define MIRRANE_API __attribute__((visibility("default")))
/*
 * Where Windows posts a message to a window, the POSIX build calls `post` of the sink that the
 * host passed as its "window". The call comes from the worker thread; it must return quickly and
 * must not call the library on that context.
 */
struct MirraneNotifySink {
  void (*post)(struct MirraneNotifySink* sink, unsigned int message, uintptr_t wParam,
               intptr_t lParam);
};
typedef struct MirraneNotifySink* MirraneWindow;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. */
typedef struct ExtractionContext ExtractionContext;
typedef struct RedirectableObject RedirectableObject;

/* Message posted to the notification window when a connection's worker ends: wParam is 1 when
 * the connection ended without a stop request, 0 after CDExtractionCloseConnection; lParam is
 * the context's identifier. */
#define MIRRANE_WM_WORKER_ENDED 2025

/* Kind codes of the drive enumeration and of image entries. */
#define MIRRANE_KIND_REMOVABLE 0
#define MIRRANE_KIND_PARTITION 1
#define MIRRANE_KIND_CDROM 2
#define MIRRANE_KIND_HARD_DISK 3
#define MIRRANE_KIND_NONE 4

/* ---- Library lifecycle, contexts, messages ------------------------------------------------ */

/* Returns 0, 1 when already initialised, -1012 on an unsupported platform, -1003 when the
 * socket library cannot be started. */
MIRRANE_API int MIRRANE_CALL CDExtractionInitLibrary(int startWinsock, int startSsl);
MIRRANE_API int MIRRANE_CALL CDExtractionCleanupLibrary(void);
/* The number of virtual drives a device offers (2). */
MIRRANE_API int MIRRANE_CALL CDExtractionGetNumberOfSupportedDrives(void);
/* The version of the loaded library: major * 10000 + minor * 100 + patch, as
 * MIRRANE_VERSION_NUMBER of the headers it was built with. */
MIRRANE_API int MIRRANE_CALL CDExtractionGetVersion(void);
MIRRANE_API ExtractionContext* MIRRANE_CALL CDExtractionInit(void);
MIRRANE_API void MIRRANE_CALL CDExtractionCleanup(ExtractionContext* context);
MIRRANE_API int MIRRANE_CALL CDExtractionGetID(ExtractionContext* context);
/* The message of a result code; the pointer stays valid until CDExtractionCleanupLibrary.
 * Before CDExtractionInitLibrary both return null. */
MIRRANE_API const char* MIRRANE_CALL CDExtractionGetErrorStringA(int code);
MIRRANE_API const wchar_t* MIRRANE_CALL CDExtractionGetErrorStringW(int code);

/* ---- Language ------------------------------------------------------------------------------
 *
 * Texts (messages, prompts, the dialog) come from the library's own English resources until a
 * language is chosen; then from that language's module Mirrane_i18n_<code>.dll (.so on POSIX)
 * beside the host's executable, if it was there when the library was loaded. English, French,
 * German, Dutch, Italian and Spanish are known. The ID form takes a Windows LANGID (only the
 * primary language counts), the name forms an English language name in any case ("french").
 * True when the module was loaded; otherwise the texts stay as they were. Usable before and after
 * CDExtractionInitLibrary; messages keep the language current at CDExtractionInitLibrary. Not
 * while another thread uses the library or a dialog of it is open. */
MIRRANE_API bool MIRRANE_CALL CDExtractionSetLanguageID(int languageId);
MIRRANE_API bool MIRRANE_CALL CDExtractionSetLanguageA(const char* name);
MIRRANE_API bool MIRRANE_CALL CDExtractionSetLanguageW(const wchar_t* name);

/* ---- Trust of the device's certificate (secure connections) --------------------------------
 *
 * A secure connection verifies the device's certificate chain against the system's trusted
 * roots and checks that it was issued for the host name (or IP address) that was connected to.
 * Before connecting, a host may, per context:
 *   - add a file of trusted CA certificates in PEM form,
 *   - pin the SHA-256 fingerprint of the device's certificate (64 hex digits, optionally
 *     separated by colons, any case): only a certificate with that fingerprint is accepted,
 *     even when it cannot be verified (a self-signed device certificate, for example), and
 *     no other is, even one that verifies against the CA file or the system's roots,
 *   - allow an unverified device explicitly (nonzero), which accepts any certificate when no
 *     pin is set.
 * A certificate that fails verification and matches no pin, or does not match the pin that is
 * set, fails the connection with -3016.
 * The fingerprint of the certificate the device offered (64 upper-case hex digits) stays
 * readable afterwards, so that a user interface can show it and ask; it is an empty string
 * before any certificate was seen. The pointer stays valid until the context is freed.
 * A null or empty path or fingerprint removes that setting; a CA file that holds no readable
 * certificate is refused and the previous setting kept. The CA file is read once, when it is
 * set: a regular file, or on POSIX a pipe that ends within a few seconds, of at most 4 MiB;
 * a directory, a device or a FIFO that nobody writes is refused at once.
 * All of these return 0, or -2 for a null context or malformed argument. */
MIRRANE_API int MIRRANE_CALL CDExtractionSetTrustedCAFileW(ExtractionContext* context,
                                                           const wchar_t* path);
MIRRANE_API int MIRRANE_CALL CDExtractionSetTrustedCAFileA(ExtractionContext* context,
                                                           const char* path);
/* The same as a CA file for PEM text the host read itself (a file it may read only once, such
 * as a pipe, and the same CAs for several contexts): `length` bytes at `pem`, at most 4 MiB,
 * holding at least one certificate; a length of 0 removes the CAs. */
MIRRANE_API int MIRRANE_CALL CDExtractionSetTrustedCAPem(ExtractionContext* context,
                                                         const char* pem, size_t length);
MIRRANE_API int MIRRANE_CALL CDExtractionPinCertificateW(ExtractionContext* context,
                                                         const wchar_t* sha256Fingerprint);
MIRRANE_API int MIRRANE_CALL CDExtractionPinCertificateA(ExtractionContext* context,
                                                         const char* sha256Fingerprint);
MIRRANE_API int MIRRANE_CALL CDExtractionAllowUnverifiedDevice(ExtractionContext* context,
                                                               int allow);
MIRRANE_API const char* MIRRANE_CALL
CDExtractionGetDeviceCertificateFingerprintA(ExtractionContext* context);
MIRRANE_API const wchar_t* MIRRANE_CALL
CDExtractionGetDeviceCertificateFingerprintW(ExtractionContext* context);

/* Why the device's certificate failed verification in the context's last secure connection
 * attempt: one of MIRRANE_CERTIFICATE_*. It is recorded also when a pin or an allowed
 * unverified device accepted the certificate anyway, and is MIRRANE_CERTIFICATE_OK before any
 * certificate was checked and for a null context. The text is the TLS library's description of
 * the problem in English ("self-signed certificate", "hostname mismatch"), empty for
 * MIRRANE_CERTIFICATE_OK; the pointer stays valid until the next connection attempt of the
 * context or its release. */
#define MIRRANE_CERTIFICATE_OK 0
#define MIRRANE_CERTIFICATE_UNKNOWN_ISSUER 1 /* self-signed, or its issuer is not trusted */
#define MIRRANE_CERTIFICATE_NAME_MISMATCH 2  /* not issued for the host connected to */
#define MIRRANE_CERTIFICATE_EXPIRED 3
#define MIRRANE_CERTIFICATE_NOT_YET_VALID 4
#define MIRRANE_CERTIFICATE_MISSING 5 /* the device offered no certificate */
#define MIRRANE_CERTIFICATE_OTHER 6   /* another failure of the chain; see the text */
MIRRANE_API int MIRRANE_CALL CDExtractionGetCertificateProblem(ExtractionContext* context);
MIRRANE_API const char* MIRRANE_CALL
CDExtractionGetCertificateProblemTextA(ExtractionContext* context);
MIRRANE_API const wchar_t* MIRRANE_CALL
CDExtractionGetCertificateProblemTextW(ExtractionContext* context);

/* ---- Drives and images --------------------------------------------------------------------- */

/* A new null-terminated array of entries, owned by the caller until released. */
MIRRANE_API RedirectableObject** MIRRANE_CALL CDExtractionEnumerateDrives(void);
MIRRANE_API void MIRRANE_CALL CDExtractionReleaseDriveEnumeration(RedirectableObject** entries);
MIRRANE_API const char* MIRRANE_CALL
CDExtractionGetRedirectableObjectNameA(RedirectableObject* entry);
MIRRANE_API const wchar_t* MIRRANE_CALL
CDExtractionGetRedirectableObjectNameW(RedirectableObject* entry);
/* The kind code of an entry; MIRRANE_KIND_NONE for null. */
MIRRANE_API int MIRRANE_CALL CDExtractionGetRedirectableObjectType(RedirectableObject* entry);

/* An entry for an image file: kind MIRRANE_KIND_CDROM serves it as a CD-ROM with 2048-byte
 * blocks that is never written; MIRRANE_KIND_REMOVABLE or MIRRANE_KIND_HARD_DISK serve it with
 * 512-byte blocks. Writes never grow the file. Null for a null path, another kind, or a path
 * that cannot be given to the system exactly (see the file names of the image copy). The entry's
 * name is the file's name. Free it with CDExtractionReleaseRedirectableObject. */
MIRRANE_API RedirectableObject* MIRRANE_CALL CDExtractionCreateImageObjectW(const wchar_t* path,
                                                                            int kind);
MIRRANE_API RedirectableObject* MIRRANE_CALL CDExtractionCreateImageObjectA(const char* path,
                                                                            int kind);
MIRRANE_API void MIRRANE_CALL CDExtractionReleaseRedirectableObject(RedirectableObject* entry);
/* The same with the image's format: "auto" (or null: told by the file's header), "raw", or on
 * POSIX any format that QEMU reads: "qcow2", "qcow", "vmdk", "vhdx", "vpc", "vdi", "qed". Such an
 * image is served as its guest sees it, through qemu-nbd (which must be installed), and written
 * through the format when written; its backing files are opened as QEMU opens them. An image
 * behind a URL is served as the server gives it ("auto" or "raw"). Null for an unknown format
 * name, and for what CDExtractionCreateImageObjectW refuses. On Windows every format but raw is
 * refused when the image is opened (MIRRANE_IMAGE_FORMAT_NOT_HERE). */
MIRRANE_API RedirectableObject* MIRRANE_CALL
CDExtractionCreateImageObjectWithFormatW(const wchar_t* path, int kind, const char* format);
MIRRANE_API RedirectableObject* MIRRANE_CALL
CDExtractionCreateImageObjectWithFormatA(const char* path, int kind, const char* format);

/* Why an image cannot be served (MirraneImageFacts.problem). */
#define MIRRANE_IMAGE_OK 0
#define MIRRANE_IMAGE_NO_ANSWER 1          /* the server does not answer */
#define MIRRANE_IMAGE_NO_RANGE_REQUESTS 2  /* the web server sends whole files only */
#define MIRRANE_IMAGE_NOT_FOUND 3          /* the web server has no such file */
#define MIRRANE_IMAGE_HELPER_MISSING 4     /* nbdkit or qemu-nbd (see helper) is not installed */
#define MIRRANE_IMAGE_EXPORT_MISSING 5     /* the NBD server has no such export */
#define MIRRANE_IMAGE_FORMAT_NOT_HERE 6    /* a format this system cannot read */
#define MIRRANE_IMAGE_CANNOT_OPEN 7        /* refused; see detail */
#define MIRRANE_IMAGE_FILE_PROBLEM 8       /* the file itself (missing, unreadable): see errno */

/* What an image entry serves, learnt by opening it as a share would (for writing when
 * `forWriting` is nonzero, falling back to reading as a share does). */
typedef struct MirraneImageFacts {
  char format[16];        /* the format it is read as: "raw", "qcow2", ... */
  int probed;             /* nonzero when told by the file's header */
  uint64_t virtualSize;   /* the bytes its guest sees */
  uint32_t blockSize;     /* of the kind it is served as */
  uint64_t paddingBytes;  /* zeros that complete its last block; a write there must be zeros */
  int writable;           /* nonzero when it opened for writing */
  int problem;            /* MIRRANE_IMAGE_* */
  char helper[16];        /* the missing program of MIRRANE_IMAGE_HELPER_MISSING */
  char detail[320];       /* the server's or helper's words, or why it is read-only; no password */
} MirraneImageFacts;
/* 0 when the image can be served (then writable tells whether it can be written);
 * MIRRANE_E_CANNOT_OPEN_DRIVE (problem says why), MIRRANE_E_DRIVE_TYPE_NOT_SUPPORTED for a format
 * this system cannot read, MIRRANE_E_INVALID_ARGUMENT for a null argument or an entry that is no
 * image. */
MIRRANE_API int MIRRANE_CALL CDExtractionGetImageFacts(RedirectableObject* entry, int forWriting,
                                                       MirraneImageFacts* facts);


/* Copies the drive with the given letter, block 0 upward, into an image file. blockLimit 0
 * copies the whole medium, L > 0 copies blocks 0 to min(L + 1, lastBlock), a negative limit
 * block 0 only. Without drive letters (POSIX) the letter forms return -2004.
 * The copy is written into a new file beside fileName, which takes its place only when the copy
 * succeeded: after a failure fileName is as it was, and no other file is left behind. Blocks of
 * zeros are not written, so the image of a sparse source is sparse too.
 * File names are converted exactly or not at all: a narrow name on POSIX is taken byte for byte
 * (a byte that is not part of UTF-8 has the wide form U+DC80 + its value less 0x80, and that
 * lone surrogate names the byte again); a wide name that has no exact system form (another lone
 * surrogate, a value past U+10FFFF), or a narrow name outside the Windows code page, gives
 * MIRRANE_E_INVALID_ARGUMENT. */
MIRRANE_API int MIRRANE_CALL CDExtractionWriteISOImageW(int letter, const wchar_t* fileName,
                                                        int blockLimit);
MIRRANE_API int MIRRANE_CALL CDExtractionWriteISOImageA(char letter, const char* fileName,
                                                        int blockLimit);
/* The same for any entry (enumerated drives, whole disks, image entries). */
MIRRANE_API int MIRRANE_CALL CDExtractionWriteImageW(RedirectableObject* entry,
                                                     const wchar_t* fileName, int blockLimit);
MIRRANE_API int MIRRANE_CALL CDExtractionWriteImageA(RedirectableObject* entry,
                                                     const char* fileName, int blockLimit);

/* The progress of an image copy: called on the copying thread after each piece (about 1 MiB)
 * with the bytes copied so far and the bytes the copy takes in all (which can shrink when a read
 * fails near the end of the medium). Returning nonzero cancels the copy: it then returns
 * MIRRANE_E_COPY_CANCELLED and leaves the target as it was. */
typedef int(MIRRANE_CALL* MirraneCopyProgress)(void* user, uint64_t bytesCopied,
                                               uint64_t bytesTotal);
/* CDExtractionWriteImageW/A with a progress callback (null for none) and its `user` argument. */
MIRRANE_API int MIRRANE_CALL CDExtractionWriteImageWithProgressW(RedirectableObject* entry,
                                                                 const wchar_t* fileName,
                                                                 int blockLimit,
                                                                 MirraneCopyProgress progress,
                                                                 void* user);
MIRRANE_API int MIRRANE_CALL CDExtractionWriteImageWithProgressA(RedirectableObject* entry,
                                                                 const char* fileName,
                                                                 int blockLimit,
                                                                 MirraneCopyProgress progress,
                                                                 void* user);

/* ---- Connecting ------------------------------------------------------------------------------ */

/* The user name and password are sent in the narrow form (the system code page on Windows,
 * UTF-8 elsewhere). One that the narrow form cannot carry exactly (a lone surrogate, a character
 * the code page lacks) is refused with MIRRANE_E_INVALID_ARGUMENT before anything is sent; so
 * are narrow credentials of the A form that are not valid in the narrow code page (a byte that
 * is not UTF-8 on POSIX), rather than sent with a replacement character. */
MIRRANE_API int MIRRANE_CALL CDExtractionEstablishConnectionW(
    ExtractionContext* context, const wchar_t* host, int port, int secure, const wchar_t* user,
    const wchar_t* password, int virtualDrive, RedirectableObject* object, int writeSupport,
    MirraneWindow notificationWindow);
MIRRANE_API int MIRRANE_CALL CDExtractionEstablishConnectionA(
    ExtractionContext* context, const char* host, int port, int secure, const char* user,
    const char* password, int virtualDrive, RedirectableObject* object, int writeSupport,
    MirraneWindow notificationWindow);
/* Connecting (the TCP connect, on a secure connection the TLS handshake, and the handshake
 * with the device) ends within one time limit per attempt: 30 seconds, or the milliseconds set
 * here for the context (0 or less restores the 30 seconds). Each wait for the device's answers
 * during the handshake still gives up after 5 seconds. An attempt cut short by the limit fails
 * as that step fails when its own wait runs out: MIRRANE_E_CONNECT_FAILED while connecting,
 * MIRRANE_E_SSL_NOT_AVAILABLE in the TLS handshake, MIRRANE_E_DEVICE_NOT_SUPPORTED while waiting
 * for the device's version, MIRRANE_E_READ_TIMEOUT for a later answer.
 * Returns 0, or MIRRANE_E_INVALID_ARGUMENT for a null context. */
MIRRANE_API int MIRRANE_CALL CDExtractionSetConnectTimeout(ExtractionContext* context,
                                                           int milliseconds);
/* Why the context's last connection attempt (CDExtractionEstablishConnection*) could not
 * connect to the device: one of MIRRANE_CONNECT_*. It tells the cause behind
 * MIRRANE_E_CONNECT_FAILED and MIRRANE_E_HOST_NOT_FOUND, and behind the failures of the TLS
 * handshake (MIRRANE_E_SSL_NOT_AVAILABLE) and of the certificate check
 * (MIRRANE_E_CERTIFICATE_NOT_VERIFIED, whose detail CDExtractionGetCertificateProblem tells).
 * MIRRANE_CONNECT_OK once the connection stood (a later step of the handshake with the device
 * may still have failed), when the attempt failed before connecting (the drive could not be
 * opened), before any attempt and for a null context. Kept until the next attempt of the
 * context; read it from the thread that made the attempt, or after it returned. */
#define MIRRANE_CONNECT_OK 0
#define MIRRANE_CONNECT_REFUSED 1            /* the host answered: nothing listens on the port */
#define MIRRANE_CONNECT_TIMED_OUT 2          /* no answer within the time limit */
#define MIRRANE_CONNECT_UNREACHABLE 3        /* no route to the host or its network */
#define MIRRANE_CONNECT_NAME_UNKNOWN 4       /* the host's name does not resolve */
#define MIRRANE_CONNECT_NAME_NOT_ANSWERED 5  /* no name server answered in time */
#define MIRRANE_CONNECT_TLS_FAILED 6         /* connected; TLS handshake or certificate failed */
#define MIRRANE_CONNECT_OTHER 7              /* another failure (no socket could be made) */
MIRRANE_API int MIRRANE_CALL CDExtractionGetConnectFailure(ExtractionContext* context);
/* A device that goes silent (packets lost without a reset) ends the connection within about
 * `seconds` (30 unless set here; 0 keeps the system's own limits, which may be hours): TCP
 * keepalive probes while the connection is idle and a limit on unacknowledged data while it is
 * not. The loss is reported as any lost connection is: the worker ends and posts
 * MIRRANE_WM_WORKER_ENDED with wParam 1. Applies to the next connection of the context.
 * Returns 0, or MIRRANE_E_INVALID_ARGUMENT for a null context or a negative number. */
MIRRANE_API int MIRRANE_CALL CDExtractionSetDeadPeerTimeout(ExtractionContext* context,
                                                            int seconds);
/* On Linux the connection to the device asks the system for the BBR congestion control
 * (TCP_CONGESTION) where it offers it to the program; a system that does not keeps its own
 * choice, silently. BBR keeps a far link's rate where it loses packets now and then; loss-based
 * algorithms fall to a fraction of it. `on` 0 keeps the system's choice. Applies to the next
 * connection of the context. Returns 0, or MIRRANE_E_INVALID_ARGUMENT for a null context. */
MIRRANE_API int MIRRANE_CALL CDExtractionSetTcpBbr(ExtractionContext* context, int on);
/* The congestion control of the context's connection ("bbr", "cubic"), zero-terminated, into
 * `buffer` of `size` bytes. Returns 0; MIRRANE_E_NOT_CONNECTED when there is no connection or
 * the system tells none (on Windows); MIRRANE_E_INVALID_ARGUMENT for a null argument or a buffer
 * too small. */
MIRRANE_API int MIRRANE_CALL CDExtractionGetTcpCongestionControlA(ExtractionContext* context,
                                                                  char* buffer, int size);
/* SSH connections are not supported: both accept any arguments and return -1013. */
MIRRANE_API int MIRRANE_CALL CDExtractionEstablishConnectionSshW(ExtractionContext* context, ...);
MIRRANE_API int MIRRANE_CALL CDExtractionEstablishConnectionSshA(ExtractionContext* context, ...);
/* Reconnecting is the host's decision; the library reports a lost connection and does no more.
 * A host that wants its share to outlive the network:
 *   1. waits for MIRRANE_WM_WORKER_ENDED with wParam 1 (the device ended the connection, or the
 *      connection was lost: a reset, a silent peer after CDExtractionSetDeadPeerTimeout);
 *   2. calls CDExtractionCloseConnection (the drive is closed and given back);
 *   3. waits a little, longer after each failure (say from half a second up to ten, with some
 *      randomness so that many hosts do not return at the same moment);
 *   4. calls CDExtractionEstablishConnectionW again on the same context (a closed context
 *      connects again) or on a new one, with the same drive and virtual drive;
 *   5. gives up on a failure that will not pass by waiting: a refused login or announcement
 *      (-1005 to -1009, -1011, -1014) or a drive that cannot be opened (-2001, -2002, -2005).
 * The device recognises the same medium when it returns and lets its clients go on. */
MIRRANE_API int MIRRANE_CALL CDExtractionCloseConnection(ExtractionContext* context);
MIRRANE_API int MIRRANE_CALL CDExtractionIsConnected(ExtractionContext* context);

/* Counters of a connection, for progress displays. */
typedef struct MirraneStatistics {
  uint64_t readRequests;
  uint64_t writeRequests;
  uint64_t bytesRead;    /* bytes sent to the device in read replies */
  uint64_t bytesWritten; /* bytes written to the drive for the device */
} MirraneStatistics;
/* Fills *statistics; 0, or -2 for a null argument. */
MIRRANE_API int MIRRANE_CALL CDExtractionGetStatistics(ExtractionContext* context,
                                                       MirraneStatistics* statistics);
/* The requests of the context's connections that were answered with a failure (a read or a
 * write that the drive could not carry out, a write to a share without write support, a read
 * past the end); counted with the requests of CDExtractionGetStatistics. 0, or -2 for a null
 * argument. */
MIRRANE_API int MIRRANE_CALL CDExtractionGetFailedRequests(ExtractionContext* context,
                                                           uint64_t* count);

/* How the source of a shared image behind a connection fares (an NBD server, the web server's
 * nbdkit, the qemu-nbd of an image format): when it drops, it is connected again with growing
 * pauses while the device's requests wait, up to 60 s from the loss; after that the requests
 * fail (failedTransfers counts them) and each later one tries the source once. */
typedef struct MirraneSourceState {
  int reconnects;           /* nonzero for a source of that kind; the rest is then meaningful */
  int lost;                 /* away now, being connected again */
  int gone;                 /* did not come back within the wait */
  uint32_t losses;          /* how often it went away */
  uint32_t returns;         /* how often it came back */
  uint64_t failedTransfers; /* transfers that failed because it was away */
} MirraneSourceState;
/* Fills *state for the drive a context serves (all zero when none); 0, or -2 for a null
 * argument. */
MIRRANE_API int MIRRANE_CALL CDExtractionGetSourceState(ExtractionContext* context,
                                                        MirraneSourceState* state);

/* The question asked when a drive's volume cannot be locked (POSIX; on Windows a message box is
 * shown). The callback returns nonzero for "yes, serve it unlocked". Without a callback the
 * question takes its default answer, yes. The same callback answers the prompt of
 * CDExtractionChangeMedium, whose answer without a callback is no (Cancel). Library-wide; null
 * removes the callback. */
typedef int(MIRRANE_CALL* MirraneQuestionCallback)(void* user, const wchar_t* text,
                                                   const wchar_t* caption);
MIRRANE_API void MIRRANE_CALL CDExtractionSetQuestionCallback(MirraneQuestionCallback callback,
                                                              void* user);

/* ---- Medium change ------------------------------------------------------------------------- */

/* 0 nothing to do, 1 the medium was removed, 2 a medium was inserted or changed. */
MIRRANE_API int MIRRANE_CALL CDExtractionMediumChangeState(ExtractionContext* context);
MIRRANE_API int MIRRANE_CALL CDExtractionMediumChangeSupported(ExtractionContext* context);
MIRRANE_API int MIRRANE_CALL CDExtractionMediumRemovedForChange(ExtractionContext* context);
MIRRANE_API int MIRRANE_CALL CDExtractionMediumInsertedAfterChange(ExtractionContext* context);
/* Changes the medium with the user's help: tells the device that the drive is empty, asks the
 * user to put the new medium in, then announces it (OK) or announces the old one again (Cancel).
 * Windows: a modal prompt owned by the connection's notification window. POSIX: the question
 * callback (CDExtractionSetQuestionCallback) is asked, nonzero meaning OK; without a callback
 * the prompt answers Cancel. Returns 0 at once when the device does not support a change, and 0
 * when the connection is closed while the prompt is up (CDExtractionCloseConnection ends it). */
MIRRANE_API int MIRRANE_CALL CDExtractionChangeMedium(ExtractionContext* context);

/* ---- The built-in dialog ------------------------------------------------------------------- */

/* Runs the library's own dialog (choose a drive or an image, connect to a device, disconnect)
 * modally on the calling thread, after CDExtractionInitLibrary. CDExtractionShowDialog disables
 * `owner` (may be null) while it runs. CDExtractionShowDialogDontDisableWindow has no owner and
 * posts createdMessage and endedMessage to notifyWindow, with the dialog's window in wParam,
 * when it starts and when it ends. Both return 0 after the dialog, -1 when it cannot be shown;
 * on POSIX systems, which have no window system here, always -1. */
MIRRANE_API int MIRRANE_CALL CDExtractionShowDialog(MirraneWindow owner);
MIRRANE_API int MIRRANE_CALL CDExtractionShowDialogDontDisableWindow(MirraneWindow notifyWindow,
                                                                     unsigned int createdMessage,
                                                                     unsigned int endedMessage);

/* Changes the image of a connected context that shares an image entry of kind
 * MIRRANE_KIND_CDROM or MIRRANE_KIND_REMOVABLE (a multi-disc install): the device is told that
 * the medium is out (as CDExtractionMediumRemovedForChange), the drive is switched to the image
 * file at `path`, served as the same kind, and the new medium is announced with its size (as
 * CDExtractionMediumInsertedAfterChange). Block transfers asked for meanwhile are refused with
 * MIRRANE_E_MEDIUM_CHANGING. Returns 0 when the new image is in.
 * When the new file cannot be served, the old image stays in, is announced again and serves on,
 * and the result is MIRRANE_E_CANNOT_OPEN_DRIVE (missing, not a regular file, not readable, or
 * a single block) or MIRRANE_E_NO_MEDIUM (empty).
 * Other results, with nothing changed: MIRRANE_E_INVALID_ARGUMENT for a null or empty path;
 * MIRRANE_E_NOT_CONNECTED when the context is null or not
 * connected; MIRRANE_E_DRIVE_TYPE_NOT_SUPPORTED when its drive is not an image or is one of kind
 * MIRRANE_KIND_HARD_DISK, whose medium never changes; MIRRANE_E_DEVICE_NOT_SUPPORTED when the
 * device speaks a protocol older than 1.02, which has no medium change. A failed announcement
 * returns its transport code. */
MIRRANE_API int MIRRANE_CALL CDExtractionChangeImageW(ExtractionContext* context,
                                                      const wchar_t* path);
/* The same with a narrow path (the system code page on Windows, UTF-8 elsewhere). */
MIRRANE_API int MIRRANE_CALL CDExtractionChangeImageA(ExtractionContext* context, const char* path);

#ifdef __cplusplus
}
#endif

#endif /* MIRRANE_MIRRANE_H_ */
