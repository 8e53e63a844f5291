#include "response.h"

#include "common.h"
#include "dbus_string.h"
#include "message_body.h"
#include "recording.h"

#include <string.h>

namespace standin {

namespace {

bool fail(std::string *why, const std::string &text) {
    *why = text;
    return false;
}

int build_reply(sd_bus_message *call, const response &r, sd_bus_message **ret) {
    int e = sd_bus_message_new_method_return(call, ret);
    return e < 0 ? e : sd_bus_message_append(*ret, "s", r.text.c_str());
}

int build_error(sd_bus_message *call, const response &r, sd_bus_message **ret) {
    return sd_bus_message_new_method_errorf(call, ret, r.name.c_str(), "%s", r.text.c_str());
}

int build_message(sd_bus_message *call, const response &r, sd_bus_message **ret) {
    int e = sd_bus_message_new_method_return(call, ret);
    return e < 0 ? e : append_body(*ret, r.signature.c_str(), r.values.get());
}

int build_not_string(sd_bus_message *call, const response &, sd_bus_message **ret) {
    int e = sd_bus_message_new_method_return(call, ret);
    return e < 0 ? e : sd_bus_message_append(*ret, "i", 0);
}

bool write_reply(json_t *line, const response &r) {
    return json_object_set_new(line, key::reply, json_stringn(r.text.data(), r.text.size())) == 0;
}

bool write_error(json_t *line, const response &r) {
    return json_object_set_new(line, key::error,
                               json_pack("{s:s, s:s%}", key::error_name, r.name.c_str(), key::error_message,
                                         r.text.data(), r.text.size())) == 0;
}

bool write_message(json_t *line, const response &r) {
    return json_object_set_new(line, key::signature, json_string(r.signature.c_str())) == 0 &&
           json_object_set(line, key::values, r.values.get()) == 0;
}

// An answer the bus would not carry makes it drop the stand-in: it is
// refused when the recording is read instead.
bool fits_on_bus(size_t body, const char *name, std::string *why) {
    if (body <= max_answer_body)
        return true;
    return fail(why, "member " + quoted_key(name) + " is too large for a message on the bus (32 MiB)");
}

bool read_reply(json_t *line, response *r, std::string *why) {
    bool present = false;
    return sendable_member(line, key::reply, &r->text, &present, why) &&
           fits_on_bus(string_body(r->text.size()), key::reply, why);
}

bool read_message(json_t *line, response *r, std::string *why) {
    json_t *signature = json_object_get(line, key::signature), *values = json_object_get(line, key::values);
    if (!json_is_string(signature) ||
        !is_signature(json_string_value(signature), json_string_length(signature), false))
        return fail(why, "member " + quoted_key(key::signature) + " must be a D-Bus signature");
    if (!values)
        return fail(why, "member " + quoted_key(key::values) + " is missing, beside " +
                             quoted_key(key::signature));
    size_t body = 0;
    if (!check_body(json_string_value(signature), values, &body, why)) {
        *why = "member " + quoted_key(key::values) + " " + *why;
        return false;
    }
    r->signature = json_string_value(signature);
    r->values = shared_json(json_incref(values));
    return fits_on_bus(body, key::values, why);
}

bool read_error(json_t *line, response *r, std::string *why) {
    json_t *error = json_object_get(line, key::error);
    json_t *name = json_object_get(error, key::error_name), *message = json_object_get(error, key::error_message);
    const std::string member = "member " + quoted_key(key::error);
    if (!json_is_object(error) || json_object_size(error) != 2 || !json_is_string(name) ||
        !json_is_string(message))
        return fail(why, member + " must be an object of two strings, " + quoted_key(key::error_name) +
                             " and " + quoted_key(key::error_message));
    if (!tools::is_interface_name(json_string_value(name)))
        return fail(why, member + ": " + quoted_key(key::error_name) + " is not a D-Bus error name");
    r->name = json_string_value(name);
    r->text.assign(json_string_value(message), json_string_length(message));
    if (tools::find_unsendable(r->text.data(), r->text.size()).kind != tools::string_fault::none)
        return fail(why, member + ": " + quoted_key(key::error_message) + " holds a character D-Bus cannot carry");
    return fits_on_bus(string_body(r->text.size()), key::error, why);
}

} // namespace

// A row's kind is the kind of its index (the unit tests check the order).
const response_kind_row response_kinds[] = {
    {response_kind::reply, "reply", key::reply, build_reply, write_reply, read_reply},
    {response_kind::error, "error", key::error, build_error, write_error, read_error},
    {response_kind::message, "message", key::signature, build_message, write_message, read_message},
    {response_kind::not_string, "not-string", nullptr, build_not_string, nullptr, nullptr},
    {response_kind::no_reply, "no-reply", nullptr, nullptr, nullptr, nullptr},
    {response_kind::exit, "exit", nullptr, nullptr, nullptr, nullptr},
    {response_kind::restart, "restart", nullptr, nullptr, nullptr, nullptr},
};
static_assert(sizeof response_kinds / sizeof response_kinds[0] == response_kind_count,
              "every response kind has its row in response_kinds[], and no more");

const response_kind_row &kind_row(response_kind kind) { return response_kinds[static_cast<size_t>(kind)]; }

const response_kind_row *kind_labelled(const char *label) {
    for (const response_kind_row &row : response_kinds)
        if (!row.member && strcmp(row.label, label) == 0)
            return &row;
    return nullptr;
}

std::string label_only_kinds(const char *separator, const char *last_separator) {
    std::vector<const char *> labels;
    for (const response_kind_row &row : response_kinds)
        if (!row.member)
            labels.push_back(row.label);
    std::string out;
    for (size_t i = 0; i < labels.size(); i++) {
        if (i > 0)
            out += i + 1 == labels.size() ? last_separator : separator;
        out += std::string("\"") + labels[i] + "\"";
    }
    return out;
}

} // namespace standin
