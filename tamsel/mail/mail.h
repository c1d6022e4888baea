// Internet message headers (RFC 5322): the header section of a message read into its fields, and
// one mailbox ("Ann <ann@example.com>", "ann@example.com (Ann)", "\"Ann B.\" <ann@example.com>")
// read into a display name and an address. Pure functions over bytes; nothing is kept.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/result.h"

namespace tamsel::mail {

struct Field {
  std::string name;   // as written
  std::string value;  // unfolded (line breaks of continuation lines removed), surrounding blanks trimmed
  std::string raw;    // the field's lines exactly as they stood, line ends included
};

struct Header {
  std::vector<Field> fields;  // in message order
  size_t bodyAt = 0;          // offset of the first byte after the blank line (or the end)

  // The value of the first field of that name (any letter case); nullptr when there is none.
  const Field* get(std::string_view name) const;
};

// Reads the header section of msg (lines ending in CRLF or LF). It ends at the first empty line;
// a message that ends without one is all header. Fails on a continuation line before any field,
// a line without a colon, a field name that is empty or holds characters outside printable
// ASCII, and on a message without any field.
Result<Header> readHeader(std::string_view msg);

struct Address {
  std::string name;     // display name, quotes and escapes removed; empty when none
  std::string address;  // local-part@domain, a quoted local part kept in its quotes
};

// One mailbox: an addr-spec alone, or a display name (words or quoted strings) followed by an
// addr-spec in angle brackets; comments and blanks may stand between the parts. Anything after
// the mailbox is an error.
Result<Address> parseAddress(std::string_view s);

}  // namespace tamsel::mail
