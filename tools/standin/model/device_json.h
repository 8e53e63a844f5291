// The device's parts as JSON, as the replies and the state file give them
// (new values, owned by the caller).
#pragma once

#include "device.h"

#include <jansson.h>

#include <map>
#include <string>
#include <vector>

namespace standin {

json_t *sink_json(const sink_config &sink);
json_t *item_json(const std::string &id, const link_config &link);
json_t *item_json(const std::string &id, const receiver &rec); // with its "sink"
json_t *clock_json(const clock_config &clock);
json_t *applications_json(const std::map<std::string, std::string> &applications); // name to version
json_t *strings_json(const std::vector<std::string> &list);

} // namespace standin
