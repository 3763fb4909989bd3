// The messages of the failures that primitives hand back.
#include "core/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/checked_io.h"

// Turns a Failure into its message in two ways: failure_text returns the text so that the run can
// go on, and report_failure prints it and ends the run. Both choose by kind and draw on the format
// strings below, so a change to one of these reaches both. The meaning of count, other and error
// depends on the kind, so each case must pass its format the matching fields in the right order
// and width.
static const char kInvalidCompression[] = "\nError: invalid compression\n";
static const char kCodecInitFailed[] = "\nError: zlib initialization error\n";
static const char kInflateFailed[] = "\nError: the compressed zlib/deflate input is wrong or incomplete (%d)\n";
static const char kNameTooLong[] = "\nError: the input filename is longer than how much supported\n";
static const char kDataTooBig[] = "\nError: the data to read (%d) is bigger than how much expected (%d)\n";
static const char kFileTooLarge[] =
    "\nError: the file %s is too large for an archive (%llu bytes, at most 4294967295)\n";
static const char kMemberTooLarge[] = "\nError: the file %s does not fit in an archive once compressed\n";
static const char kSystemText[] = "\nError: %s\n";
static const char kNoTrailer[] = "\nError: the member ends %llu bytes short of its CRC-32 and length\n";
static const char kCrcMismatch[] = "\nError: the contents' CRC-32 is %08x, the member says %08x\n";
static const char kLengthMismatch[] = "\nError: the contents are %llu bytes, the member says %llu\n";

// Formats into a fixed buffer and returns a copy. snprintf cuts a message that a long name pushes
// past 1023 characters, and still terminates it.
std::string failure_text(const Failure& failure, const char* name) {
  char text[1024];
  // Passing a null pointer to %s is undefined, so a missing name becomes an empty one.
  const char* shown = name == nullptr ? "" : name;
  switch (failure.kind) {
    case FailureKind::system:
      // Uses the error number stored in the failure, since errno may have changed after the call
      // that failed.
      snprintf(text, sizeof text, kSystemText, strerror(failure.error));
      break;
    case FailureKind::short_read:
      // The cast keeps the low 32 bits of the count: 4294967301 would become 5.
      snprintf(text, sizeof text, kShortReadText, static_cast<uint32_t>(failure.count));
      break;
    case FailureKind::short_write:
      snprintf(text, sizeof text, kShortWriteText, static_cast<uint32_t>(failure.count));
      break;
    case FailureKind::invalid_compression:
      snprintf(text, sizeof text, "%s", kInvalidCompression);
      break;
    case FailureKind::codec_init:
      snprintf(text, sizeof text, "%s", kCodecInitFailed);
      break;
    case FailureKind::inflate:
      snprintf(text, sizeof text, kInflateFailed, failure.error);
      break;
    case FailureKind::name_too_long:
      snprintf(text, sizeof text, "%s", kNameTooLong);
      break;
    case FailureKind::data_too_big:
      // Narrowed to 32 bits, then read as signed: a count of 4294967295 shows as -1.
      snprintf(text, sizeof text, kDataTooBig, static_cast<int32_t>(static_cast<uint32_t>(failure.count)),
               static_cast<int32_t>(static_cast<uint32_t>(failure.other)));
      break;
    case FailureKind::file_too_large:
      // %llu needs exactly this type, while uint64_t is unsigned long on some platforms.
      snprintf(text, sizeof text, kFileTooLarge, shown, static_cast<unsigned long long>(failure.count));
      break;
    case FailureKind::member_too_large:
      snprintf(text, sizeof text, kMemberTooLarge, shown);
      break;
    case FailureKind::no_trailer:
      snprintf(text, sizeof text, kNoTrailer, static_cast<unsigned long long>(failure.count));
      break;
    case FailureKind::crc_mismatch:
      // The order matters: count is the CRC-32 of the contents, other the one from the trailer.
      snprintf(text, sizeof text, kCrcMismatch, static_cast<uint32_t>(failure.count),
               static_cast<uint32_t>(failure.other));
      break;
    case FailureKind::length_mismatch:
      snprintf(text, sizeof text, kLengthMismatch, static_cast<unsigned long long>(failure.count),
               static_cast<unsigned long long>(failure.other));
      break;
    // Kinds with no message of their own share the out-of-memory text, so the buffer is filled for
    // them too.
    case FailureKind::no_memory:
    case FailureKind::none:
    case FailureKind::cancelled:
      snprintf(text, sizeof text, kSystemText, strerror(ENOMEM));
      break;
  }
  return text;
}

// Cases without a break rely on the fatal call not returning; otherwise control would run on into
// the next kind's message.
void report_failure(const Failure& failure, const char* name) {
  switch (failure.kind) {
    case FailureKind::system:
      // fatal_system_error takes no argument, so the stored error has to be put back into errno
      // just before it.
      errno = failure.error;
      fatal_system_error();
    case FailureKind::short_read:
      fatal_short_read(static_cast<uint32_t>(failure.count));
    case FailureKind::short_write:
      fatal_short_write(static_cast<uint32_t>(failure.count), failure.error);
    case FailureKind::invalid_compression:
      fatal_message(kInvalidCompression);
    case FailureKind::codec_init:
      fatal_message(kCodecInitFailed);
    case FailureKind::inflate:
      fatal_message(kInflateFailed, failure.error);
    case FailureKind::name_too_long:
      fatal_message(kNameTooLong);
    case FailureKind::data_too_big:
      // Both numbers show as signed 32-bit values.
      fatal_message(kDataTooBig, static_cast<int32_t>(static_cast<uint32_t>(failure.count)),
                    static_cast<int32_t>(static_cast<uint32_t>(failure.other)));
    case FailureKind::file_too_large:
      // The name goes straight to %s here and in the next case, so callers must give one for these
      // two kinds.
      fatal_message(kFileTooLarge, name, static_cast<unsigned long long>(failure.count));
    case FailureKind::member_too_large:
      fatal_message(kMemberTooLarge, name);
    case FailureKind::no_trailer:
    case FailureKind::crc_mismatch:
    case FailureKind::length_mismatch:
      // The finished text is passed as an argument, not as the format, so a percent sign in it
      // stays plain text. The temporary string lives until the call ends.
      fatal_message("%s", failure_text(failure, name).c_str());
    case FailureKind::no_memory:
    case FailureKind::none:
    case FailureKind::cancelled:
      break;
  }
  // Reached by the kinds that break out of the switch, which end the run as out of memory.
  errno = ENOMEM;
  fatal_system_error();
}
