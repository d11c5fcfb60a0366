/* The settings tree in Lua as "SLB.Dom": values both ways, defaults, and errors for
 * misuse (never a crash). */
#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "slb3/slb.h"
#include "zva_core/dom.h"

using ZvaCore::CDom;

namespace {

// Each test gets its own root tree and a Lua state with the standard libraries, with the tree
// visible to Lua as the global 'dom'.
class SlbDom : public ::testing::Test {
protected:
    void SetUp() override
    {
        dom = CDom::New();
        L = luaL_newstate();
        luaL_openlibs(L);
        SLB::push(L, dom);
        lua_setglobal(L, "dom");
    }
    void TearDown() override
    {
        // The state is closed before the tree is released, so no Lua object still holds the
        // pointer once the tree goes.
        lua_close(L);
        dom->Release();
    }
    /* Runs code; its single result as text, or "error: <message>". */
    std::string Eval(const std::string &code)
    {
        // Load errors and runtime errors both leave one message on the stack; a successful call is
        // cut or padded to exactly one result.
        if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
            std::string msg = std::string("error: ") + lua_tostring(L, -1);
            lua_pop(L, 1);
            return msg;
        }
        // luaL_tolstring pushes its text above the result, honouring __tostring and giving 'nil'
        // for nil, hence the two values popped.
        std::string v = luaL_tolstring(L, -1, nullptr);
        lua_pop(L, 2);
        return v;
    }
    CDom *dom = nullptr;
    lua_State *L = nullptr;
};

} // namespace

TEST_F(SlbDom, ValuesKeepTheirTypesBothWays)
{
    dom->Set("app.name", "zv_agent");
    dom->Set("app.background", true);
    // Too large for 32 bits, so the case below also shows the full 64-bit value arriving as a Lua
    // integer, not a float.
    dom->Set("app.startTime", static_cast<int64_t>(1700000000123));
    // 'lua.f', set from 8.0, must come back as integer 8, and 'bad..key' yields false rather than
    // an error; 'SLB.Dom: ' is the first nine characters of the __tostring text.
    const struct {
        const char *code;
        const char *result;
    } cases[] = {
        {"return dom:Get('app.name')", "zv_agent"},
        {"return math.type(dom:Get('app.startTime')) .. dom:Get('app.startTime')", "integer1700000000123"},
        {"return dom:Get('app.background') == true", "true"},
        {"return dom:Get('missing')", "nil"},
        {"return dom:Get('missing', 'fallback')", "fallback"},
        {"return dom:Type('app.name') .. dom:Type('app.background') .. dom:Type('app.startTime')", "textboolint64"},
        {"return dom:Type('missing')", "nil"},
        {"return dom:Set('lua.text', 'v') and dom:Set('lua.flag', false) and dom:Set('lua.n', 7) and "
         "dom:Set('lua.f', 8.0)",
         "true"},
        {"return dom:Set('bad..key', 'v')", "false"},
        {"return tostring(dom):sub(1, 9)", "SLB.Dom: "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Eval(c.code), c.result) << c.code;
    std::string s;
    bool b = true;
    int64_t n = 0;
    EXPECT_TRUE(dom->Get("lua.text", s));
    EXPECT_EQ(s, "v");
    EXPECT_TRUE(dom->Get("lua.flag", b));
    EXPECT_FALSE(b);
    EXPECT_EQ(dom->GetType("lua.n"), CDom::Type::Int64);
    EXPECT_TRUE(dom->Get("lua.f", n));
    EXPECT_EQ(n, 8);
}

// Each case must fail through pcall with its message. The first two fail the class check, and the
// numeric ones fail the float branch of Set.
TEST_F(SlbDom, MisuseRaisesLuaErrors)
{
    const struct {
        const char *code;
        const char *message;
    } cases[] = {
        {"return dom.Get({}, 'k')", "SLB.Dom expected"},
        {"return dom.Get(nil, 'k')", "SLB.Dom expected"},
        {"return dom:Get()", "string expected"},
        {"return dom:Get({})", "string expected"},
        {"return dom:Set('k', {})", "a string, boolean or integer wanted"},
        {"return dom:Set('k', nil)", "a string, boolean or integer wanted"},
        {"return dom:Set('k', 1.5)", "an integer wanted"},
        {"return dom:Set('k', 0/0)", "an integer wanted"},
        {"return dom:Set('k', 1e300)", "an integer wanted"},
        {"return dom:Nothing()", "attempt to call a nil value"},
    };
    for (const auto &c : cases) {
        std::string result = Eval(c.code);
        EXPECT_EQ(result.rfind("error: ", 0), 0u) << c.code << " -> " << result;
        EXPECT_NE(result.find(c.message), std::string::npos) << c.code << " -> " << result;
    }
    // Every Set case raised before reaching the tree, so nothing was stored under 'k'.
    EXPECT_EQ(dom->GetType("k"), CDom::Type::None);
}

TEST_F(SlbDom, PushAndRead)
{
    SLB::push(L, nullptr);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
    lua_getglobal(L, "dom");
    EXPECT_EQ(SLB::toDom(L, -1), dom);
    lua_pop(L, 1);
    lua_pushinteger(L, 3);
    EXPECT_EQ(SLB::toDom(L, -1), nullptr);
    lua_pop(L, 1);
    EXPECT_STREQ(SLB::kDomClass, "SLB.Dom");
    /* Two objects of one tree share the class. */
    SLB::push(L, dom);
    lua_setglobal(L, "dom0");
    EXPECT_EQ(Eval("return getmetatable(dom) == getmetatable(dom0)"), "true");
}
