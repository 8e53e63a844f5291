// quendra.hpp stands on its own in each C++ standard, without exceptions or RTTI.
#include <quendra.hpp>

#include <type_traits>

static_assert(!std::is_copy_constructible_v<quendra::reply> && !std::is_copy_assignable_v<quendra::reply>,
              "a reply has one owner");
// noexcept moves also let code built without exceptions pass a reply on with no failure to handle.
static_assert(std::is_nothrow_move_constructible_v<quendra::reply> &&
                  std::is_nothrow_move_assignable_v<quendra::reply>,
              "a reply moves without failing");
static_assert(!std::is_copy_constructible_v<quendra::outcome> &&
                  std::is_nothrow_move_constructible_v<quendra::outcome>,
              "an outcome owns its explanation");
// is_convertible_v looks at implicit conversion only, so an explicit operator bool passes and `if
// (r)` still compiles.
static_assert(!std::is_convertible_v<quendra::reply, const char *> &&
                  !std::is_convertible_v<quendra::reply, bool>,
              "a reply's text is reached on purpose");
// Adopting makes the reply free the pointer, so a literal must not slip in unnoticed.
static_assert(!std::is_convertible_v<const char *, quendra::reply>, "adopting a text is explicit");
