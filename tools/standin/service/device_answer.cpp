#include "device_answer.h"

#include "common.h"
#include "message_body.h"
#include "source.h"

#include <errno.h>
#include <string.h>

namespace standin {

namespace {

const std::string cannot_forward = std::string(standin_error_namespace) + ".CannotForward";
const std::string reply_too_large = std::string(standin_error_namespace) + ".ReplyTooLarge";

// sd-bus checks each string as it reads it, more strictly than other D-Bus
// libraries send them: a Unicode noncharacter, mostly, which they allow.
response unreadable(int r, const std::string &why) {
    if (r == -EBADMSG)
        return response::error(cannot_forward, "the device's reply holds text that D-Bus will not carry here "
                                               "(invalid UTF-8 or a Unicode noncharacter)");
    return response::error(cannot_forward, "the stand-in cannot read the device's reply: " + why);
}

} // namespace

response device_answer(sd_bus_message *m, const std::string &caller, bool verbose) {
    response o;
    size_t body = 0;
    std::string why;
    if (sd_bus_message_is_method_error(m, nullptr)) {
        const sd_bus_error *e = sd_bus_message_get_error(m);
        o = response::error(e->name, e->message ? e->message : "");
        body = string_body(o.text.size());
    } else if (sd_bus_message_has_signature(m, "s") > 0) {
        const char *text = nullptr;
        const int r = sd_bus_message_read(m, "s", &text);
        if (r < 0)
            return unreadable(r, strerror(-r));
        o = response::reply(text, !verbose || reports_success(text));
        body = string_body(o.text.size());
    } else {
        std::string signature;
        json_ptr values;
        if (!read_body(m, &signature, &values, &why))
            return unreadable(why == strerror(EBADMSG) ? -EBADMSG : -EINVAL, why);
        if (!check_body(signature.c_str(), values.get(), &body, &why))
            return unreadable(-EINVAL, why);
        o = response::message(std::move(signature), std::move(values));
    }
    if (body <= max_answer_body)
        return o;
    static_assert(max_answer_body < 32u << 20 && max_answer_body > 31u << 20, "the limit said");
    const std::string limit = "32 MiB";
    tools::diagnostic("the device's answer to a call of %s is %zu bytes, more than a message may hold on the bus "
                      "served (%s): the caller gets an error",
                      caller.c_str(), body, limit.c_str());
    return response::error(reply_too_large, "the device's answer is " + std::to_string(body) +
                                                " bytes, more than a message may hold on this bus (" + limit + ")");
}

} // namespace standin
