#include "device_json.h"

namespace standin {

json_t *sink_json(const sink_config &sink) {
    return json_pack("{s:i, s:f, s:b}", "latency_ms", sink.latency_ms, "gain_db", sink.gain_db,
                     "muted", sink.muted);
}

json_t *item_json(const std::string &id, const link_config &link) {
    return json_pack("{s:s, s:s, s:s, s:i, s:i, s:b}", "id", id.c_str(), "name", link.name.c_str(),
                     "address", link.address.c_str(), "port", link.port, "channels", link.channels,
                     "enabled", link.enabled);
}

json_t *item_json(const std::string &id, const receiver &rec) {
    json_t *j = item_json(id, static_cast<const link_config &>(rec));
    json_object_set_new(j, "sink", sink_json(rec.sink));
    return j;
}

json_t *clock_json(const clock_config &clock) {
    return json_pack("{s:s, s:i, s:i}", "source", clock.source.c_str(), "sample_rate", clock.sample_rate,
                     "ptp_domain", clock.ptp_domain);
}

json_t *applications_json(const std::map<std::string, std::string> &applications) {
    json_t *j = json_array();
    for (const auto &app : applications)
        json_array_append_new(j, json_pack("{s:s, s:s}", "name", app.first.c_str(), "version",
                                           app.second.c_str()));
    return j;
}

json_t *strings_json(const std::vector<std::string> &list) {
    json_t *j = json_array();
    for (const auto &s : list)
        json_array_append_new(j, json_string(s.c_str()));
    return j;
}

} // namespace standin
