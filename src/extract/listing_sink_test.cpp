// Tests of the listing sink's forms.
#include "extract/listing_sink.h"

#include <gtest/gtest.h>

namespace {

// Compares the sink's strings byte for byte, without opening a stream or an archive. The JSON
// cases pair raw bytes with their escaped form, and the text cases change one member step by step,
// so each expectation depends on the fields set before it.
TEST(JsonString, EscapesWhatIsNoTextAndKeepsWhatIs) {
  struct Case {
    std::string text, json;
  };
  const Case cases[] = {
      {"maps\\a.fx", "\"maps\\\\a.fx\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there\x01\x1f", "\"tab\\u0009here\\u0001\\u001f\""},
      {"caf\xc3\xa9 \xe6\x9c\x80 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x9c\x80 \xf0\x9f\x98\x80\""},
      // Bytes that begin no UTF-8 sequence: a lone continuation byte, a cut sequence, an overlong
      // form, an encoded surrogate and a value past U+10FFFF.
      {"a\x80z", "\"a\\u0080z\""},
      {"a\xc3", "\"a\\u00c3\""},
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.text;
}

TEST(ListingText, VerboseLineAndUnreadableLineKeepTheColumns) {
  ListingSink sink;
  sink.verbose = true;
  ListedMember member;
  member.name = "anrs\\x.ani";
  member.offset = 0x618;
  member.stored_size = 250;
  member.ends_known = true;
  member.unpacked_size = 1000;
  member.crc32 = 0xdeadbeef;
  EXPECT_EQ(listing_text(sink, member), "  00000618 250        1000       deadbeef  25.0% anrs\\x.ani\n");
  // An empty member has no ratio, so a dash takes its place while the size and CRC-32 are still
  // shown.
  member.unpacked_size = 0;
  EXPECT_EQ(listing_text(sink, member), "  00000618 250        0          deadbeef      - anrs\\x.ani\n");
  // The CRC-32 set above remains in the member, yet dashes are expected: ends_known alone decides
  // whether the values are shown.
  member.ends_known = false;
  member.problem = "no member header";
  EXPECT_EQ(listing_text(sink, member),
            "  00000618 250        -          -             - anrs\\x.ani (no member header)\n");
  EXPECT_EQ(listing_line(0x618, 123, "anrs\\10359.ani"), "  00000618 123        anrs\\10359.ani\n");
}

}  // namespace
