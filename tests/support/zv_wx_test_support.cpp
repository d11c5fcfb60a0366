/*
 * Brings wx up around every test through a GoogleTest environment registered during static
 * initialisation, and captures wx log records as tagged lines under a mutex so tests can read what
 * any thread logged.
 */
#include "zv_wx_test_support.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include "zv_wx_threads.h"

namespace {

class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(wxInitialize());
        /* before any test's thread logs through wx, as the programs do */
        ASSERT_TRUE(zv_wx_make_thread_state());
    }
    void TearDown() override { wxUninitialize(); }
};

::testing::Environment *const g_wxEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

const char *LevelTag(wxLogLevel level)
{
    switch (level) {
    case wxLOG_Error:
        return "E ";
    case wxLOG_Warning:
        return "W ";
    case wxLOG_Trace:
        return "T ";
    default:
        return "I ";
    }
}

} // namespace

// The previous target is kept so the destructor can restore it; nested captures must therefore end
// in reverse order.
WxLogCapture::WxLogCapture() { m_previous = wxLog::SetActiveTarget(this); }

WxLogCapture::~WxLogCapture() { wxLog::SetActiveTarget(m_previous); }

void WxLogCapture::DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Records may arrive from several threads, so the append is locked; the message is stored as
    // UTF-8 behind its two-character tag.
    m_lines.push_back(std::string(LevelTag(level)) + msg.utf8_str().data());
}

std::vector<std::string> WxLogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

bool WxLogCapture::Contains(const std::string &text) const { return Count(text) > 0; }

size_t WxLogCapture::Count(const std::string &text) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    // A line counts once however often text appears in it.
    for (const std::string &line : m_lines)
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

void WxLogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}
