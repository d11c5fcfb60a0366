/* The "SLB.Dom" class: a userdata with the tree's pointer and a metatable named
 * kDomClass whose __index is the method table. Arguments are checked (which may
 * raise) before any C++ value is made; the values made are gone before a raise. */
#include "slb3/slb.h"

#include <math.h>
#include <stdint.h>

#include <string>

#include <lua.hpp>

#include "zva_core/dom.h"

namespace SLB {

const char *const kDomClass = "SLB.Dom";

namespace {

// Argument 1 must be a userdata carrying the registered kDomClass metatable, else luaL_checkudata
// raises 'SLB.Dom expected'; a null pointer stored in it raises too, so the methods never get a
// null tree.
ZvaCore::CDom *CheckDom(lua_State *L)
{
    ZvaCore::CDom **ud = static_cast<ZvaCore::CDom **>(luaL_checkudata(L, 1, kDomClass));
    if (*ud == nullptr)
        luaL_argerror(L, 1, "released settings tree");
    return *ud;
}

/* Pushes the value under key; false when there is none. */
bool PushValue(lua_State *L, const ZvaCore::CDom &dom, const char *key)
{
    // The type is read first to pick the matching Get overload; each call locks the store on its
    // own, so a value removed in between makes Get fail, and that counts as no value.
    switch (dom.GetType(key)) {
    case ZvaCore::CDom::Type::Bool: {
        bool b = false;
        if (!dom.Get(key, b))
            return false;
        lua_pushboolean(L, b ? 1 : 0);
        return true;
    }
    case ZvaCore::CDom::Type::Int64: {
        int64_t v = 0;
        if (!dom.Get(key, v))
            return false;
        lua_pushinteger(L, static_cast<lua_Integer>(v));
        return true;
    }
    case ZvaCore::CDom::Type::Text: {
        std::string text;
        if (!dom.Get(key, text))
            return false;
        // The length is passed so that text with embedded zero bytes reaches Lua whole.
        lua_pushlstring(L, text.data(), text.size());
        return true;
    }
    case ZvaCore::CDom::Type::None:
        break;
    }
    return false;
}

int DomGet(lua_State *L)
{
    ZvaCore::CDom *dom = CheckDom(L);
    const char *key = luaL_checkstring(L, 2);
    if (!PushValue(L, *dom, key))
        lua_pushvalue(L, 3); /* the default, nil when not given */
    return 1;
}

int DomSet(lua_State *L)
{
    ZvaCore::CDom *dom = CheckDom(L);
    const char *key = luaL_checkstring(L, 2);
    bool ok = false;
    // Dispatch is on the exact Lua type, so a numeric string such as '7' is stored as text and is
    // not converted.
    switch (lua_type(L, 3)) {
    case LUA_TBOOLEAN:
        ok = dom->Set(key, lua_toboolean(L, 3) != 0);
        break;
    case LUA_TNUMBER: {
        lua_Integer n = 0;
        // Floats take the else branch. 8.0 converts to 8 and equals its floor, so it is stored as
        // 8. 1.5 is in range, but its floor 1 differs, so it raises. NaN and 1e300 fail the range
        // test and raise.
        if (lua_isinteger(L, 3)) {
            n = lua_tointeger(L, 3);
        } else {
            lua_Number f = lua_tonumber(L, 3);
            if (!lua_numbertointeger(f, &n) || f != floor(f))
                return luaL_argerror(L, 3, "an integer wanted");
        }
        ok = dom->Set(key, static_cast<long long>(n));
        break;
    }
    case LUA_TSTRING: {
        size_t len = 0;
        const char *s = lua_tolstring(L, 3, &len);
        ok = dom->Set(key, std::string(s, len));
        break;
    }
    default:
        return luaL_argerror(L, 3, "a string, boolean or integer wanted");
    }
    // false comes from the tree, e.g. for a key it rejects such as 'bad..key', or for a read-only
    // view.
    lua_pushboolean(L, ok ? 1 : 0);
    return 1;
}

int DomType(lua_State *L)
{
    ZvaCore::CDom *dom = CheckDom(L);
    const char *key = luaL_checkstring(L, 2);
    switch (dom->GetType(key)) {
    case ZvaCore::CDom::Type::Text:
        lua_pushliteral(L, "text");
        break;
    case ZvaCore::CDom::Type::Bool:
        lua_pushliteral(L, "bool");
        break;
    case ZvaCore::CDom::Type::Int64:
        lua_pushliteral(L, "int64");
        break;
    case ZvaCore::CDom::Type::None:
        lua_pushnil(L);
        break;
    }
    return 1;
}

int DomToString(lua_State *L)
{
    // Only the class is checked, not the pointer, so even a null tree prints.
    ZvaCore::CDom **ud = static_cast<ZvaCore::CDom **>(luaL_checkudata(L, 1, kDomClass));
    lua_pushfstring(L, "%s: %p", kDomClass, static_cast<void *>(*ud));
    return 1;
}

// Null-terminated for luaL_newlib; any other method name indexes to nil, and calling it fails in
// Lua.
const luaL_Reg kMethods[] = {
    {"Get", DomGet},
    {"Set", DomSet},
    {"Type", DomType},
    {nullptr, nullptr},
};

} // namespace

void push(lua_State *L, ZvaCore::CDom *dom)
{
    if (dom == nullptr) {
        lua_pushnil(L);
        return;
    }
    // No __gc is set, so collecting the object never touches the tree.
    ZvaCore::CDom **ud = static_cast<ZvaCore::CDom **>(lua_newuserdatauv(L, sizeof(ZvaCore::CDom *), 0));
    *ud = dom;
    // Returns 0 when the state's registry already holds the metatable, so the method table is
    // built once per state and later objects share it.
    if (luaL_newmetatable(L, kDomClass)) {
        luaL_newlib(L, kMethods);
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, DomToString);
        lua_setfield(L, -2, "__tostring");
    }
    lua_setmetatable(L, -2);
}

ZvaCore::CDom *toDom(lua_State *L, int index)
{
    // Unlike luaL_checkudata this does not raise; any other value, such as an integer, gives null.
    ZvaCore::CDom **ud = static_cast<ZvaCore::CDom **>(luaL_testudata(L, index, kDomClass));
    return ud != nullptr ? *ud : nullptr;
}

} // namespace SLB
