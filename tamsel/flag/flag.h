// A command-line flag parser with the conventions of Go's flag package: "-name value",
// "-name=value", "--name" alike; boolean flags stand alone or take "=true"/"=false"; parsing stops
// at the first non-flag argument, a lone "-", or after "--". -h and -help ask for the usage text
// unless defined. The usage text lists the flags sorted by name, as Go's PrintDefaults does.
//
//   FlagSet fs("pellar");
//   const std::string* token = fs.String("token", "", "edge token");
//   auto r = fs.parse(args);   // error text, or Outcome::parsed / Outcome::help
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/result.h"

namespace tamsel::flag {

enum class Outcome { parsed, help };

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Define a flag; the returned pointer stays valid for the FlagSet's life and holds the flag's
  // value (the default until parse sets it). hideDefault keeps the default out of the usage text.
  const std::string* String(const std::string& name, std::string def, std::string usage,
                            bool hideDefault = false);
  const bool* Bool(const std::string& name, bool def, std::string usage, bool hideDefault = false);

  // parse reads args (without the program's path). On an error the text is the message to show
  // above the usage, e.g. "flag provided but not defined: -x".
  Result<Outcome> parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool isSet(const std::string& name) const;

  // "Usage of <name>:\n" followed by defaults().
  std::string usage() const;
  // One entry per flag, sorted by name.
  std::string defaults() const;

 private:
  struct Flag {
    bool isBool = false;
    std::string usage;
    std::string defText;  // the default as text ("true"/"false" for booleans)
    bool hideDefault = false;
    std::string str;
    bool boolean = false;
    bool set = false;
  };
  Result<bool> parseOne(std::vector<std::string>::const_iterator& it,
                        std::vector<std::string>::const_iterator end);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // nodes never move: value pointers stay valid
  std::vector<std::string> rest_;
};

// parseBool accepts the texts of Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> parseBool(std::string_view s);

// quote renders s as Go's %q does: in double quotes, with \a \b \f \n \r \t \v \\ \" escapes,
// \xNN for bytes that are not UTF-8, \uNNNN / \UNNNNNNNN for characters that are not printable.
std::string quote(std::string_view s);

}  // namespace tamsel::flag
