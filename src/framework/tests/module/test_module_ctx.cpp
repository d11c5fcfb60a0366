/* The context check of the modules' slot functions: its result, the exact line it
 * writes (the daemon's frame with the caller's place), and when it stays quiet. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_module.h"
#include "kesp_test_support.h"

namespace {

// Every log severity bit set, so nothing the check writes is filtered.
const int kAll = 0xff;
// Clears only the error bit; the case using it expects no line, which shows the check writes its
// line at that severity (the "/3" in the expected texts).
const int kAllButErr = 0xff & ~(1 << KESP_LOG_ERR);

struct CtxCase {
    const char *name;
    bool with_ctx;
    const char *tag;
    const char *src;
    int line;
    const char *func;
    int mask;
    int rc;
    const char *line_text; /* the one line written, or null for none */
};

const CtxCase kCases[] = {
    {"context set", true, "[MOD]", "mod_src", 7, "mod_start", kAll, 1, nullptr},
    {"context set, no tag", true, nullptr, nullptr, 0, nullptr, kAll, 1, nullptr},
    {"missing", false, "[MOD]", "mod_src", 7, "mod_start", kAll, 0,
     "[zv_am/3] | [MOD] Can not find module ctx | mod_src:7:mod_start"},
    {"missing, severity 3 masked", false, "[MOD]", "mod_src", 7, "mod_start", kAllButErr, 0,
     nullptr},
    {"missing, no tag: quiet", false, nullptr, "mod_src", 7, "mod_start", kAll, 0, nullptr},
    {"missing, tag is no format", false, "[%s%n]", "mod_src", 7, "mod_start", kAll, 0,
     "[zv_am/3] | [%s%n] Can not find module ctx | mod_src:7:mod_start"},
    {"missing, no place", false, "[MOD]", nullptr, 0, nullptr, kAll, 0,
     "[zv_am/3] | [MOD] Can not find module ctx | :0:"},
};

TEST(ModuleCtxCheck, ResultAndLineByCase)
{
    int context = 0;
    // The mask and capture are made anew per case, so no case sees another's lines.
    for (const CtxCase &c : kCases) {
        LogMask mask(c.mask);
        LogCapture log;
        EXPECT_EQ(kesp_module_ctx_check(c.with_ctx ? &context : nullptr, c.tag, c.src, c.line,
                                        c.func),
                  c.rc)
            << c.name;
        // An empty vector means the case expects no line at all.
        std::vector<std::string> expected;
        if (c.line_text != nullptr)
            expected.push_back(c.line_text);
        EXPECT_EQ(log.Lines(), expected) << c.name;
    }
}

/* Slot functions as a module writes them. */
int g_check_line = 0;

int probe_start(void *ctx)
{
    // Records the line of the macro call below, which the expected log text must name.
    g_check_line = __LINE__ + 1;
    if (!KESP_MODULE_CTX_OK(ctx, "[PROBE]", "probe_module"))
        return -1;
    return 0;
}

int probe_quiet_start(void *ctx)
{
    if (!KESP_MODULE_CTX_SET(ctx))
        return -1;
    return 0;
}

TEST(ModuleCtxCheck, MacrosNameTheSlotAndItsLine)
{
    LogMask mask(kAll);
    LogCapture log;
    int context = 0;
    EXPECT_EQ(probe_start(&context), 0);
    EXPECT_EQ(probe_quiet_start(&context), 0);
    // With a context, neither macro writes anything.
    EXPECT_TRUE(log.Lines().empty());

    EXPECT_EQ(probe_start(nullptr), -1);
    EXPECT_EQ(probe_quiet_start(nullptr), -1);
    // Exactly one line: the untagged macro stays quiet, and the place is the given source name,
    // the recorded line and the enclosing function.
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"[zv_am/3] | [PROBE] Can not find module ctx | probe_module:" +
                                       std::to_string(g_check_line) + ":probe_start"});
}

} // namespace
