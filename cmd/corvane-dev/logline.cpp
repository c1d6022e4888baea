// Process log lines and local time texts.
#include "cmd/corvane-dev/logline.h"

#include "tamsel/log/log.h"
#include "tamsel/model/model.h"

namespace corvane {

void logLine(std::string_view msg) { tamsel::log::logf(msg); }

std::string rfc3339(std::chrono::system_clock::time_point t) {
  return tamsel::model::formatRFC3339(
      tamsel::model::Time::at(std::chrono::time_point_cast<std::chrono::seconds>(t)));
}

}  // namespace corvane
