/*
 * Runs a blocking library call on its own thread; result() joins that thread before touching
 * result_, and the destructor frees a result nobody took.
 */
#include "fault_support.h"

#include <quendra.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace quendra_test {

BlockingCall::BlockingCall(sd_bus *bus, const char *interface, const char *member,
                           std::string request)
    : request_(std::move(request)) {
    // Started in the body, once request_ and result_ are initialised, because thread_ is declared
    // before them.
    thread_ = std::thread([this, bus, interface, member] {
        result_ = quendra_template(bus, request_.c_str(), interface, member);
    });
}

BlockingCall::~BlockingCall() { g_free(result()); }

char *BlockingCall::result() {
    if (thread_.joinable())
        thread_.join();
    char *r = result_;
    result_ = nullptr;
    return r;
}

} // namespace quendra_test
