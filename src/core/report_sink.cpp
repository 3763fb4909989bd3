// The report sink and its text form, the design's lines.
#include "core/report_sink.h"

#include <cinttypes>
#include <cstdarg>

// Turns what a run has to say into lines of text and writes them to one of two streams. A caller
// fills a Report through named_report or count_report and hands it to report, which takes the
// wording from report_text and the stream from report_stream. Lines formed earlier go out through
// report_lines or report_bytes, which make neither choice and use the sink's out stream. No state
// is kept between calls: the form and both streams come from the sink.
static const char kOpenLine[] = "- open %s\n";
static const char kSetFolder[] = "- set folder %s\n";
static const char kStartBuilding[] = "- start building of %s\n";
static const char kOneFileOnly[] = "- one file only (DAT) %s\n";
static const char kWaitingForBuild[] = "- another build is writing beside %s, waiting for it to end\n";
// Returned as it stands, not used as a format: a percent sign here would print literally and must
// not be doubled. The same holds for kAllLeftOut.
static const char kScanningLine[] = "- start recursive scanning\n";
static const char kFolderNotUsed[] =
    "\nAlert: with -l the files below the starting folder %s are collected, the folder %s is not used\n";
static const char kCollectedLine[] = "- collected %" PRId64 " files\n";
static const char kImportLine[] = "- import %s\n";
static const char kReplaceLine[] = "- replace %s\n";
static const char kAddLine[] = "- add %s\n";
static const char kDeleteLine[] = "- delete %s\n";
static const char kUpdateCounts[] = "- %" PRId64 " kept, %" PRId64 " replaced, %" PRId64 " added\n";
// The order of the counts is that of Report::counts for this line; kUpdateCounts skips the second
// slot.
static const char kUpdateCountsUnchanged[] =
    "- %" PRId64 " kept, %" PRId64 " unchanged, %" PRId64 " replaced, %" PRId64 " added\n";
static const char kDeleteCounts[] = "- %" PRId64 " kept, %" PRId64 " deleted\n";
static const char kDecodedLine[] = "- decoded %" PRId64 " bytes\n";
static const char kTestedCounts[] = "\n- %" PRId64 " members tested, %" PRId64 " bad\n";
static const char kFilesFound[] = "\n- %" PRId64 " files found\n";
static const char kArchiveItself[] = "\nAlert: %s is the archive being read, not written\n";
static const char kNotRegularFile[] = "\nAlert: %s is not a regular file, left as it is\n";
static const char kOutputLeftOut[] = "\nAlert: %s is an output of this build, left out\n";
static const char kTemporaryLeftOut[] = "\nAlert: %s is a temporary file of vorlix, left out\n";
static const char kFolderLinkLeftOut[] = "\nAlert: %s is a link to a folder, not followed\n";
static const char kSpecialLeftOut[] = "\nAlert: %s is not a regular file or folder, left out\n";
static const char kFolderNotListed[] = "\nAlert: the folder %s cannot be listed (%s), its files are left out\n";
static const char kListingBrokeOff[] =
    "\nAlert: the listing of the folder %s broke off (%s), the rest of its files are left out\n";
// Said on standard error, so that standard output stays what the mode prints.
static const char kLeftoverRemoved[] = "- removed %s, a temporary file that a stopped run left\n";
static const char kLeftoverKept[] = "- kept %s: a whole copy of an old file (%" PRId64
                                    " bytes) that a stopped run put aside while it "
                                    "replaced it; put it back in place or delete it (see the README)\n";
static const char kNoEntryMatched[] = "\nAlert: no entry matched %s \"%s\"\n";
static const char kAllLeftOut[] = "\nAlert: no entry is selected: -x leaves out every entry that -f and -i match\n";

// Room on the stack for a line; a longer one is formed again at its length.
static const size_t kLineRoom = 512;

// Only the pointers are stored, so both strings must outlive the Report. The counts stay zero; a
// line that needs a name and a count, such as leftover_kept, has counts[0] set by the caller
// afterwards.
Report named_report(ReportLine line, const char* name, const char* detail) {
  Report report;
  report.line = line;
  report.name = name;
  report.detail = detail;
  return report;
}

// What each slot means depends on the line, so the arguments must follow the order that text_of
// reads. The name stays null, so this suits only lines whose text takes no name.
Report count_report(ReportLine line, int64_t first, int64_t second, int64_t third, int64_t fourth) {
  Report report;
  report.line = line;
  report.counts[0] = first;
  report.counts[1] = second;
  report.counts[2] = third;
  report.counts[3] = fourth;
  return report;
}

// The printf-style text, whatever its length: formed once on the stack for the common line (one per
// member on the thread that writes an archive), twice for a longer one.
static std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
static std::string formatted(const char* format, ...) {
  char line[kLineRoom];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy, taken before that call.
  va_copy(again, args);
  int length = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::string text;
  // The length leaves out the terminator, so 511 characters still fit in the 512 bytes, while 512
  // would have lost the last one and take the second pass. A negative length, a formatting error,
  // leaves the text empty.
  if (length > 0 && static_cast<size_t>(length) < sizeof line) {
    text.assign(line, static_cast<size_t>(length));
  } else if (length > 0) {
    text.resize(static_cast<size_t>(length));
    // The size passed counts the terminator, which lands on the string's own closing null: for 600
    // characters the string is resized to 600 and the call is given 601.
    vsnprintf(&text[0], text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

// The design's line.
static std::string text_of(const Report& report) {
  const char* name = report.name;
  const int64_t* counts = report.counts;
  // There is no default label, so a compiler that warns about unhandled enum values can point out
  // a new ReportLine that has no text here.
  switch (report.line) {
    case ReportLine::open:
      return formatted(kOpenLine, name);
    case ReportLine::set_folder:
      return formatted(kSetFolder, name);
    case ReportLine::start_building:
      return formatted(kStartBuilding, name);
    case ReportLine::one_file_only:
      return formatted(kOneFileOnly, name);
    case ReportLine::waiting_for_build:
      return formatted(kWaitingForBuild, name);
    case ReportLine::scanning:
      return kScanningLine;
    case ReportLine::folder_not_used:
      return formatted(kFolderNotUsed, name, report.detail);
    case ReportLine::collected:
      return formatted(kCollectedLine, counts[0]);
    case ReportLine::import:
      return formatted(kImportLine, name);
    case ReportLine::replace:
      return formatted(kReplaceLine, name);
    case ReportLine::add:
      return formatted(kAddLine, name);
    case ReportLine::deleted:
      return formatted(kDeleteLine, name);
    // Counts of 5, 0, 2, 1 give "- 5 kept, 2 replaced, 1 added"; with 3 in the second slot the
    // line also says "3 unchanged".
    case ReportLine::update_counts:
      // The unchanged files are named only when there are any.
      if (counts[1] == 0) return formatted(kUpdateCounts, counts[0], counts[2], counts[3]);
      return formatted(kUpdateCountsUnchanged, counts[0], counts[1], counts[2], counts[3]);
    case ReportLine::delete_counts:
      return formatted(kDeleteCounts, counts[0], counts[1]);
    case ReportLine::decoded:
      return formatted(kDecodedLine, counts[0]);
    case ReportLine::tested_counts:
      return formatted(kTestedCounts, counts[0], counts[1]);
    case ReportLine::files_found:
      return formatted(kFilesFound, counts[0]);
    case ReportLine::no_entry_matched:
      return formatted(kNoEntryMatched, name, report.detail);
    case ReportLine::all_left_out:
      return kAllLeftOut;
    case ReportLine::archive_itself:
      return formatted(kArchiveItself, name);
    case ReportLine::not_regular_file:
      return formatted(kNotRegularFile, name);
    case ReportLine::output_left_out:
      return formatted(kOutputLeftOut, name);
    case ReportLine::temporary_left_out:
      return formatted(kTemporaryLeftOut, name);
    case ReportLine::folder_link_left_out:
      return formatted(kFolderLinkLeftOut, name);
    case ReportLine::special_left_out:
      return formatted(kSpecialLeftOut, name);
    case ReportLine::folder_not_listed:
      return formatted(kFolderNotListed, name, report.detail);
    case ReportLine::listing_broke_off:
      return formatted(kListingBrokeOff, name, report.detail);
    case ReportLine::leftover_removed:
      return formatted(kLeftoverRemoved, name);
    case ReportLine::leftover_kept:
      return formatted(kLeftoverKept, name, counts[0]);
    case ReportLine::head:
    case ReportLine::alert:
      // The text was formed elsewhere and is passed through unformatted: percent signs in it are
      // harmless, and it must bring its own line ends. A null name gives an empty text, which
      // report does not write.
      return name != nullptr ? name : "";
  }
  // Reached only by a value outside the enumeration.
  return std::string();
}

std::string report_text(const ReportSink& sink, const Report& report) {
  switch (sink.form) {
    case ReportForm::text:
      return text_of(report);
  }
  return std::string();
}

FILE* report_stream(const ReportSink& sink, const Report& report) {
  // These lines go to the errors stream; the other alerts stay in out, among the lines of the run.
  bool apart = report.line == ReportLine::no_entry_matched || report.line == ReportLine::all_left_out ||
               report.line == ReportLine::leftover_removed || report.line == ReportLine::leftover_kept;
  return apart ? sink.errors : sink.out;
}

void report(const ReportSink& sink, const Report& report) {
  std::string text = report_text(sink, report);
  // The result of fputs is dropped here, so a failed write shows only in the stream's error state.
  if (!text.empty()) fputs(text.c_str(), report_stream(sink, report));
}

// Lines held back this way all go to out, even a kind that report_stream would send to errors.
void report_lines(const ReportSink& sink, const std::string& lines) {
  if (!lines.empty()) fputs(lines.c_str(), sink.out);
}

bool report_bytes(const ReportSink& sink, const char* lines, size_t count) {
  // The error flag of a stream is sticky, so an earlier failed write also gives false, even when
  // this call's bytes were all taken or count is 0. True means that the stream accepted the bytes,
  // which may still sit in its buffer.
  return fwrite(lines, 1, count, sink.out) == count && !ferror(sink.out);
}
