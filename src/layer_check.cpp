// quendra.hpp against the table: each row's C++ function is declared with the
// type the layer gives every operation. Compiled with the library, linked
// into nothing: a row whose function the layer lacks stops the build here.
#include "operations.h"

#include <quendra.hpp>

#include <type_traits>

namespace quendra {
namespace {

using layer_blocking = reply (*)(sd_bus *, request) noexcept;

struct any_callable {
    void operator()(reply_view) const noexcept {}
};

#define QUENDRA_LAYER_DECLARED(id, name, interface, member, changes_state, forms, call, layer_call) \
    static_assert(std::is_same<decltype(&layer_call), layer_blocking>::value,                      \
                  "quendra::" #layer_call " is declared in quendra.hpp as "                        \
                  "reply (sd_bus *, request) noexcept");                                           \
    QUENDRA_IF_ASYNC(forms, static_assert(std::is_same<decltype(layer_call##_async(                \
                                                           nullptr, "", any_callable())),          \
                                                       int>::value,                                \
                                          "quendra::" #layer_call "_async is declared in "         \
                                          "quendra.hpp and takes a callable");)
QUENDRA_OPERATIONS(QUENDRA_LAYER_DECLARED)
#undef QUENDRA_LAYER_DECLARED

} // namespace
} // namespace quendra
