/* SLB3 (Simple Lua Binder), as far as the agent host uses it: the settings tree
 * ZvaCore::CDom as a Lua object of the class "SLB.Dom".
 *
 * The object is a userdata holding the tree's pointer; the tree stays owned by the
 * application, which keeps it alive while the Lua state lives. Its methods:
 *   dom:Get(key [, default])  the value (string, boolean or integer) or default (nil)
 *   dom:Set(key, value)       string, boolean or integer (a float with an integral
 *                             value counts as one); true when stored
 *   dom:Type(key)             "text", "bool", "int64" or nil
 * A method called on anything else than an "SLB.Dom", a key that is not a string or
 * a value of another type raises a Lua error. */
#ifndef SLB3_SLB_H
#define SLB3_SLB_H

#define SLB3_API __attribute__((visibility("default")))

struct lua_State;

namespace ZvaCore {
class CDom;
}

namespace SLB {

/* The class name of the settings tree in Lua (and of its metatable). */
SLB3_API extern const char *const kDomClass;

/* Pushes dom as an "SLB.Dom" (nil for a null dom). */
SLB3_API void push(lua_State *L, ZvaCore::CDom *dom);

/* The tree of the "SLB.Dom" at index, or null when the value is none. */
SLB3_API ZvaCore::CDom *toDom(lua_State *L, int index);

} // namespace SLB

#endif
