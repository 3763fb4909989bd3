// Record helpers that only tests use: whole members at once, and index entries through a stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/checked_io.h"
#include "core/failure.h"
#include "format/archive_format.h"
#include "format/member_codec.h"

// The whole member at once, into output (grown as needed); length receives the contents' length.
Failure decode_member(CodecStream& stream, const uint8_t* member, uint32_t length, GrowBuffer& output,
                      uint32_t* decoded_length);
// The packed data of a whole file at once, into packed; packed_len receives its length.
Failure encode_member(CodecStream& stream, const uint8_t* source, uint32_t size, GrowBuffer& packed,
                      uint32_t* packed_len);

// Writes one entry to the stream; the name must be one that encode_entry_name accepts.
void write_zdx_entry_to(FILE* index, const char* name, const ZdxEntryInfo& info);
// Reads one entry from the stream, or ends the run with the failure's message.
void read_zdx_entry_or_end(FILE* index, ZdxEntry* entry);
