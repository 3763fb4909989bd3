// The messages of the failures that primitives hand back: one table of each kind's text, which
// both the end of a run and a run that goes on past a failure print from.
#include "core/failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/checked_io.h"
#include "platform/platform.h"

static const char kInvalidCompression[] = "\nError: invalid compression\n";
static const char kCodecInitFailed[] = "\nError: zlib initialization error\n";
static const char kInflateFailed[] = "\nError: the compressed zlib/deflate input is wrong or incomplete (%d)\n";
static const char kNameTooLong[] = "\nError: the input filename is longer than how much supported\n";
static const char kDataTooBig[] = "\nError: the data to read (%d) is bigger than how much expected (%d)\n";
static const char kFileTooLarge[] =
    "\nError: the file %s is too large for an archive (%llu bytes, at most 4294967295)\n";
static const char kMemberTooLarge[] = "\nError: the file %s does not fit in an archive once compressed\n";
static const char kNotAnArchive[] = "\nError: the file is neither a ZDX/ZPK archive pair nor a DAT file\n";
static const char kDatTooLarge[] = "\nError: the DAT file is too large (%llu bytes)\n";
static const char kNoTrailer[] = "\nError: the member ends %llu bytes short of its CRC-32 and length\n";
static const char kCrcMismatch[] = "\nError: the contents' CRC-32 is %08x, the member says %08x\n";
static const char kLengthMismatch[] = "\nError: the contents are %llu bytes, the member says %llu\n";
// What comes before the system's text for a failed call.
static const char kReasonPrefix[] = "\nError";

// Which of the failure's fields a text shows, and how.
enum class Fields {
  none,
  code,         // %d: zlib's code
  missing,      // %u: the bytes missing
  signed_pair,  // %d %d: count and other as signed 32-bit values
  name,         // %s: the file's name
  name_size,    // %s %llu: the file's name and count
  size,         // %llu: count
  hex_pair,     // %08x %08x: count and other
  size_pair,    // %llu %llu: count and other
};

// How a failure reads. text is the tool's own line (none: only the system's reason is shown);
// reason tells whether the system's text follows it, and for which errno: always failure.error
// (system), failure.error when a failed write left one (written), or ENOMEM.
enum class Reason { none, system, written, out_of_memory };
struct FailureForm {
  FailureKind kind;
  const char* text;
  const char* const* shared_text;  // a text that checked I/O prints too, in place of text
  Fields fields;
  Reason reason;
};

static const FailureForm kForms[] = {
    {FailureKind::system, nullptr, nullptr, Fields::none, Reason::system},
    {FailureKind::short_read, nullptr, &kShortReadText, Fields::missing, Reason::none},
    {FailureKind::short_write, nullptr, &kShortWriteText, Fields::missing, Reason::written},
    {FailureKind::no_memory, nullptr, nullptr, Fields::none, Reason::out_of_memory},
    {FailureKind::invalid_compression, kInvalidCompression, nullptr, Fields::none, Reason::none},
    {FailureKind::codec_init, kCodecInitFailed, nullptr, Fields::none, Reason::none},
    {FailureKind::inflate, kInflateFailed, nullptr, Fields::code, Reason::none},
    {FailureKind::name_too_long, kNameTooLong, nullptr, Fields::none, Reason::none},
    {FailureKind::data_too_big, kDataTooBig, nullptr, Fields::signed_pair, Reason::none},
    {FailureKind::file_too_large, kFileTooLarge, nullptr, Fields::name_size, Reason::none},
    {FailureKind::member_too_large, kMemberTooLarge, nullptr, Fields::name, Reason::none},
    {FailureKind::not_an_archive, kNotAnArchive, nullptr, Fields::none, Reason::none},
    {FailureKind::dat_too_large, kDatTooLarge, nullptr, Fields::size, Reason::none},
    {FailureKind::no_trailer, kNoTrailer, nullptr, Fields::size, Reason::none},
    {FailureKind::crc_mismatch, kCrcMismatch, nullptr, Fields::hex_pair, Reason::none},
    {FailureKind::length_mismatch, kLengthMismatch, nullptr, Fields::size_pair, Reason::none},
};

// What is not a failure to report (none, cancelled) reads as memory that could not be had: the one
// failure a run may meet without a word of its own.
static const FailureForm kNoForm = {FailureKind::none, nullptr, nullptr, Fields::none, Reason::out_of_memory};

static const FailureForm& form_of(FailureKind kind) {
  for (const FailureForm& form : kForms)
    if (form.kind == kind) return form;
  return kNoForm;
}

// The tool's own text for the failure (empty when there is none); *reason is the errno whose text
// follows it, or -1 for none.
static std::string own_text(const Failure& failure, const char* name, int* reason) {
  const FailureForm& form = form_of(failure.kind);
  *reason = -1;
  if (form.reason == Reason::out_of_memory) *reason = ENOMEM;
  if (form.reason == Reason::system || (form.reason == Reason::written && failure.error != 0)) *reason = failure.error;
  const char* format = form.shared_text != nullptr ? *form.shared_text : form.text;
  if (format == nullptr) return std::string();
  const char* shown = name == nullptr ? "" : name;
  unsigned long long count = failure.count, other = failure.other;
  char text[1024];
  switch (form.fields) {
    case Fields::none:
      snprintf(text, sizeof text, "%s", format);
      break;
    case Fields::code:
      snprintf(text, sizeof text, format, failure.error);
      break;
    case Fields::missing:
      snprintf(text, sizeof text, format, static_cast<uint32_t>(count));
      break;
    case Fields::signed_pair:
      snprintf(text, sizeof text, format, static_cast<int32_t>(static_cast<uint32_t>(count)),
               static_cast<int32_t>(static_cast<uint32_t>(other)));
      break;
    case Fields::name:
      snprintf(text, sizeof text, format, shown);
      break;
    case Fields::name_size:
      snprintf(text, sizeof text, format, shown, count);
      break;
    case Fields::size:
      snprintf(text, sizeof text, format, count);
      break;
    case Fields::hex_pair:
      snprintf(text, sizeof text, format, static_cast<uint32_t>(count), static_cast<uint32_t>(other));
      break;
    case Fields::size_pair:
      snprintf(text, sizeof text, format, count, other);
      break;
  }
  return text;
}

std::string failure_text(const Failure& failure, const char* name) {
  // Work called off is never reported: the run is ending through whoever called it off.
  if (failure.kind == FailureKind::cancelled) return std::string();
  int reason = -1;
  std::string text = own_text(failure, name, &reason);
  char words[kSystemErrorTextRoom];
  if (failure.kind == FailureKind::short_write && name != nullptr)
    text += std::string(kReasonPrefix) + ": " + name + ": " +
            system_error_text(reason >= 0 ? reason : EIO, words, sizeof words) + "\n";
  else if (reason >= 0)
    text += std::string(kReasonPrefix) + ": " + system_error_text(reason, words, sizeof words) + "\n";
  return text;
}

void report_failure(const Failure& failure, const char* name) {
  // Whoever called the work off (an interrupt, which on Windows has a thread of its own, or
  // another failure) ends the run and says why: memory is not the reason.
  if (failure.kind == FailureKind::cancelled) end_run(1);
  if (failure.kind == FailureKind::short_write) end_if_broken_pipe();
  int reason = -1;
  std::string text = own_text(failure, name, &reason);
  if (!text.empty()) fputs(text.c_str(), stdout);
  // A write that failed says which file did not take its bytes.
  if (failure.kind == FailureKind::short_write && name != nullptr) {
    print_write_error(name, failure.error);
    end_run(1);
  }
  if (reason < 0) end_run(1);
  errno = reason;
  fatal_system_error();
}

DriverResult refusal(const char* format, ...) {
  DriverResult result(failure_of(FailureKind::message), nullptr);
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    result.text.resize(static_cast<size_t>(length) + 1);
    vsnprintf(&result.text[0], result.text.size(), format, again);
    result.text.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return result;
}

std::string result_text(const DriverResult& result) {
  if (result.failure.kind == FailureKind::message) return result.text;
  return failure_text(result.failure, result.name.empty() ? nullptr : result.name.c_str());
}

void end_on_failure(const DriverResult& result) {
  if (!failed(result.failure)) return;
  if (result.failure.kind == FailureKind::message) {
    fputs(result.text.c_str(), stdout);
    end_run(1);
  }
  report_failure(result.failure, result.name.empty() ? nullptr : result.name.c_str());
}
