// The sink of a listing.
#include "extract/listing_sink.h"

#include <cerrno>
#include <cinttypes>

#include "core/checked_io.h"
#include "extract/output_gate.h"

// Turns members into report lines and keeps the running totals. A caller passes each member to
// listing_member, which adds it to the sink's totals, has listing_text build the line and hands
// that to put, the one place that writes. listing_end comes last, since it reports the sums
// gathered by then. A set JSON stream takes precedence over the text forms, and the first failure
// on that stream is kept in the sink and stops later writes.
static const char kVerboseHead[] =
    "\n  offset   filesize   unpacked   crc32     ratio filename\n"
    "=========================================================\n";
static const char kVerboseLine[] = "  %08x %-10u %-10u %08x %6s %s\n";
// The widths match kVerboseLine, with %s in place of the numbers, so that the dashes of an
// unreadable member stay in the same columns.
static const char kUnreadableLine[] = "  %08x %-10u %-10s %-8s %6s %s (%s)\n";
static const char kNotKnown[] = "-";
static const char kTotalsLine[] = "\n- %d entries listed, %" PRIu64 " bytes stored, %" PRIu64 " bytes unpacked\n";
static const char kTotalsUnreadableLine[] =
    "\n- %d entries listed, %" PRIu64 " bytes stored, %" PRIu64 " bytes unpacked, %d unreadable\n";

std::string listing_table_head(const ListingSink& sink) { return sink.verbose ? kVerboseHead : std::string(); }

// The member's unpacked size as a share of its stored size: the stored size in percent of it.
static std::string ratio_text(const ListedMember& member) {
  // Keeps the division below from dividing by zero. Otherwise 250 bytes stored for 1000 unpacked
  // give 25.0%, and a member stored larger than its content goes above 100%.
  if (member.unpacked_size == 0) return kNotKnown;
  char text[32];
  snprintf(text, sizeof text, "%.1f%%", 100.0 * member.stored_size / member.unpacked_size);
  return text;
}

// The length of the UTF-8 sequence that starts at text[i], or 0 when it is none.
static size_t utf8_sequence(const std::string& text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // Checked before the loop reads on, so a sequence cut off by the end of the text counts as none.
  if (length == 0 || i + length > text.size()) return 0;
  // The mask strips the length bits from the lead byte: 0x1F is left for two bytes, 0x0F for
  // three, 0x07 for four.
  uint32_t code = length == 1 ? c : c & (0x7F >> length);
  for (size_t k = 1; k < length; k++) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = code << 6 | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are no text.
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // kLeast is indexed by length. The bytes C0 AF decode to 0x2F, below the 0x80 that two bytes
  // must reach, and are refused.
  if (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = utf8_sequence(text, i);
    char escape[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (length == 1 && c >= 0x20) {
      out += static_cast<char>(c);
    } else if (length > 1) {
      out.append(text, i, length);
    } else {
      // A control character, or a byte that begins no UTF-8 sequence: its value as a code point,
      // so that the line stays valid JSON.
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      // Only the one bad byte is passed over, so the byte after it is examined afresh and may
      // begin a valid sequence.
      length = 1;
    }
    i += length;
  }
  return out + "\"";
}

// The path of a stored name with / between its components.
static std::string slash_path(const std::string& name) {
  std::string path = name;
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

static void put(ListingSink& sink, const std::string& text) {
  // After a failure further lines are dropped, so the first cause stays in the sink.
  if (failed(sink.failure)) return;
  if (sink.json != nullptr) {
    if (fputs(text.c_str(), sink.json) == EOF) sink.failure = system_failure(errno);
  } else {
    report_lines(sink.report, text);
  }
}

std::string listing_text(const ListingSink& sink, const ListedMember& member) {
  char line[kListingLineRoom + 256];
  if (sink.json != nullptr) {
    // Names are appended to the string itself and the fixed buffer takes only numbers, so a long
    // name is not cut in this form.
    std::string object = "{\"name\":" + json_string(member.name);
    if (!member.name_exact) object += ",\"name_exact\":false";
    object += ",\"path\":" + json_string(slash_path(member.name));
    snprintf(line, sizeof line, ",\"offset\":%u,\"stored_size\":%u", member.offset, member.stored_size);
    object += line;
    if (!member.dat) {
      snprintf(line, sizeof line, ",\"first_chunk\":%u,\"chunk_count\":%u", member.first_chunk, member.chunk_count);
      object += line;
    }
    // Without -v neither the sizes nor an error is given, whatever ends_known says.
    if (sink.verbose && member.ends_known) {
      snprintf(line, sizeof line, ",\"unpacked_size\":%u,\"crc32\":%u", member.unpacked_size, member.crc32);
      object += line;
    } else if (sink.verbose) {
      object += ",\"error\":" + json_string(member.problem);
    }
    return object + "}\n";
  }
  if (!sink.verbose) {
    format_listing_line(line, sizeof line, member.offset, member.stored_size, member.name.c_str());
  } else if (member.ends_known) {
    snprintf(line, sizeof line, kVerboseLine, member.offset, member.stored_size, member.unpacked_size, member.crc32,
             ratio_text(member).c_str(), member.name.c_str());
  } else {
    snprintf(line, sizeof line, kUnreadableLine, member.offset, member.stored_size, kNotKnown, kNotKnown, kNotKnown,
             member.name.c_str(), member.problem.c_str());
  }
  return line;
}

void listing_member(ListingSink& sink, const ListedMember& member) {
  ListingTotals& totals = sink.totals;
  // Counting comes before the write, so the totals include members whose line was dropped after a
  // failure.
  totals.listed++;
  totals.stored += member.stored_size;
  if (sink.verbose && member.ends_known) totals.unpacked += member.unpacked_size;
  if (sink.verbose && !member.ends_known) totals.unreadable++;
  put(sink, listing_text(sink, member));
}

std::string listing_line(uint32_t offset, uint32_t stored_size, const std::string& name) {
  // The plain sink's line, without a copy of the member's record for each line.
  char line[kListingLineRoom + 256];
  // Uses the same formatter as the plain branch of listing_text, which keeps the two lines
  // identical.
  format_listing_line(line, sizeof line, offset, stored_size, name.c_str());
  return line;
}

void listing_end(ListingSink& sink, int entries) {
  const ListingTotals& totals = sink.totals;
  char line[256];
  if (sink.json != nullptr) {
    std::string object = "{\"summary\":true";
    snprintf(line, sizeof line, ",\"entries\":%d,\"listed\":%d,\"stored_size\":%" PRIu64, entries, totals.listed,
             totals.stored);
    object += line;
    if (sink.verbose) {
      snprintf(line, sizeof line, ",\"unpacked_size\":%" PRIu64 ",\"unreadable\":%d", totals.unpacked,
               totals.unreadable);
      object += line;
    }
    put(sink, object + "}\n");
    // Buffered output may fail only when it is flushed, so the sink's failure is final only after
    // this call. An earlier failure is not overwritten.
    if (!failed(sink.failure)) sink.failure = flush_stream(sink.json);
    return;
  }
  // Plain text ends without a totals line; the entries argument is used by the JSON summary alone.
  if (!sink.verbose) return;
  if (totals.unreadable == 0)
    snprintf(line, sizeof line, kTotalsLine, totals.listed, totals.stored, totals.unpacked);
  else
    snprintf(line, sizeof line, kTotalsUnreadableLine, totals.listed, totals.stored, totals.unpacked,
             totals.unreadable);
  put(sink, line);
}
