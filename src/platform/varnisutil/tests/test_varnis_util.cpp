/* The stand-in's answer: control call over environment over the built-in text. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kesp_utilVarnis/varnis_util.h"

namespace {

// Sets or unsets the variable for one case; the destructor also drops any control setting, so the
// next case starts clean.
struct Env {
    explicit Env(const char *value)
    {
        if (value != nullptr)
            setenv(VARNIS_UTIL_STANDIN_ENV, value, 1);
        else
            unsetenv(VARNIS_UTIL_STANDIN_ENV);
    }
    ~Env()
    {
        unsetenv(VARNIS_UTIL_STANDIN_ENV);
        varnis_util_standin_reset();
    }
};

struct Case {
    const char *env;     /* none: unset */
    bool control;        /* a control call is made */
    const char *set;     /* its text */
    const char *expect;  /* none: false */
};

TEST(VarnisUtil, AnswerTable)
{
    // Control beats environment: '8.0' wins over '7.1.2', and a null control answers false even
    // with the variable set. An empty control text is a version, while an empty variable means
    // none.
    const Case cases[] = {
        {nullptr, false, nullptr, VARNIS_UTIL_STANDIN_BUILTIN_VERSION},
        {"", false, nullptr, nullptr},
        {"7.1.2", false, nullptr, "7.1.2"},
        {"7.1.2", true, "8.0", "8.0"},
        {"7.1.2", true, nullptr, nullptr},
        {nullptr, true, "", ""},
    };
    for (const Case &c : cases) {
        Env env(c.env);
        if (c.control)
            varnis_util_standin_set_version(c.set);
        // Preset so that a failing call can be seen to leave the string unchanged.
        std::string version = "untouched";
        bool ok = VarnisUtil::GetInstance()->GetVersion(version);
        SCOPED_TRACE(std::string("env ") + (c.env ? c.env : "(unset)"));
        EXPECT_EQ(ok, c.expect != nullptr);
        EXPECT_EQ(version, c.expect != nullptr ? c.expect : "untouched");
    }
}

TEST(VarnisUtil, OneInstanceAndResetGivesTheEnvironmentBack)
{
    EXPECT_EQ(VarnisUtil::GetInstance(), VarnisUtil::GetInstance());
    Env env("1.2.3");
    varnis_util_standin_set_version(nullptr);
    std::string version;
    EXPECT_FALSE(VarnisUtil::GetInstance()->GetVersion(version));
    // After the reset, the variable set through env answers again.
    varnis_util_standin_reset();
    EXPECT_TRUE(VarnisUtil::GetInstance()->GetVersion(version));
    EXPECT_EQ(version, "1.2.3");
}

} // namespace
