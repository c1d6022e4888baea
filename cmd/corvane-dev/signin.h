// The dashboard's sign-in for protected mappings, for development: GET /auth/r/<mapping ID>
// shows a small form, POST checks the user against the -users file (and the mapping's allowed
// users, when it lists any) and sends the browser to the mapping's login callback with a login
// token signed with the configuration's authKey. The return address must be on the mapping's
// own host, so a login token never leaves for another site.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tamsel/result.h"

namespace corvane {

inline constexpr const char* kSignInPrefix = "/auth/r/";
inline constexpr int64_t kLoginTokenSeconds = 120;

// User name -> password, from a file of "name:password" lines ('#' starts a comment line).
using Users = std::map<std::string, std::string, std::less<>>;
tamsel::Result<Users> loadUsers(const std::string& path);

struct SignInReply {
  unsigned status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::string body;
  std::string location;  // with 303
};

// GET: the form. mappingID is the rest of the path, query the request's raw query.
SignInReply signInPage(const boost::json::object& cfg, std::string_view mappingID, std::string_view query);
// POST: form is the urlencoded body (user, password, return, share).
SignInReply signInSubmit(const boost::json::object& cfg, const Users& users, std::string_view mappingID,
                         std::string_view form, int64_t now);

}  // namespace corvane
