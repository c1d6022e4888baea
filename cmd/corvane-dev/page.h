// The status page at "/": the served configuration, the latest report and the newest log records,
// rendered on the server as plain HTML with every value escaped.
#pragma once
#include <string>
#include <string_view>

namespace corvane {

class Store;

std::string htmlEscape(std::string_view s);
std::string renderPage(const Store& store);

}  // namespace corvane
