// The service's watch of its callers: a match on the bus driver's
// NameOwnerChanged for each caller's unique name, counted, and what their
// leaving does to the calls they left waiting.
#include "service.h"

#include <ctype.h>
#include <string.h>

#include <string>

namespace standin {

namespace {

using dbus_names::driver;
using dbus_names::driver_path;

// A unique name as the bus hands them out (":1.7"), so that it can go into a
// match rule as it is.
bool is_unique_name(const std::string &name) {
    if (name.size() < 2 || name.size() > 255 || name[0] != ':')
        return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

} // namespace

bool service::watch_caller(const std::string &caller) {
    auto watched = watches_.find(caller);
    if (watched != watches_.end()) {
        watched->second.count++;
        return true;
    }
    if (!is_unique_name(caller))
        return false;
    const std::string rule = std::string("type='signal',sender='") + driver + "',path='" + driver_path +
                             "',interface='" + driver + "',member='NameOwnerChanged',arg0='" + caller + "'";
    slot_ptr match;
    if (sd_bus_add_match(bus_.get(), tools::out(match), rule.c_str(), on_name_owner_changed, this) < 0)
        return false;
    // Asked only once the match is in place, so that a caller leaving in
    // between is not missed.
    if (tools::name_has_owner(bus_.get(), caller.c_str()) <= 0)
        return false;
    watches_[caller] = {std::move(match), 1};
    return true;
}

void service::unwatch_caller(const std::string &caller) {
    auto watched = watches_.find(caller);
    if (watched != watches_.end() && --watched->second.count == 0)
        watches_.erase(watched);
}

// The caller left: its calls still waiting get no answer, and the source
// forgets them, unless it answers them all the same (what the device did
// is then recorded when it comes).
void service::caller_gone(const std::string &caller) {
    const bool kept = source_ && source_->answers_after_caller_left();
    for (auto i = pending_.begin(); i != pending_.end();) {
        if (i->second.c.caller != caller) {
            ++i;
            continue;
        }
        if (kept) {
            i->second.caller_gone = true;
            i->second.watched = false; // the bus ended the watch
            ++i;
            continue;
        }
        record_unanswered(i->second, "caller-gone");
        i = pending_.erase(i);
    }
    if (source_)
        source_->caller_left(caller);
}

// Any client can send a NameOwnerChanged signal straight to us, whatever our
// match rules say; only the one whose sender is the bus itself is believed.
int service::on_name_owner_changed(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *s = static_cast<service *>(userdata);
    const char *sender = sd_bus_message_get_sender(m);
    const char *path = sd_bus_message_get_path(m);
    if (!sender || strcmp(sender, driver) != 0 || !path || strcmp(path, driver_path) != 0 ||
        !sd_bus_message_is_signal(m, driver, "NameOwnerChanged"))
        return 0;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0)
        return 0;
    // A unique name never moves: it only goes.
    auto watched = s->watches_.find(name);
    if (watched == s->watches_.end() || *new_owner)
        return 0;
    const std::string caller = name; // `name` is in m, which the slot's end may free
    s->watches_.erase(watched);
    s->caller_gone(caller);
    return 0;
}

} // namespace standin
