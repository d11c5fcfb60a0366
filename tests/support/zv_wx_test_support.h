/* Tests of code on wxBase (library zv_test_support_wx, an object library so that
 * every program linking it gets wx initialised once around its tests, by a GoogleTest
 * environment): a wx log target that keeps what is logged while it lives. */
#ifndef ZV_WX_TEST_SUPPORT_H
#define ZV_WX_TEST_SUPPORT_H

#include <mutex>
#include <string>
#include <vector>

#include <wx/log.h>

/* Keeps every message logged through wx while it lives (it is the active target), as
 * "<tag> <text>" with the tag E (error), W (warning), T (trace) or I (anything else). */
class WxLogCapture : public wxLog {
public:
    WxLogCapture();
    ~WxLogCapture() override;
    std::vector<std::string> Lines() const;
    bool Contains(const std::string &text) const;
    size_t Count(const std::string &text) const;
    void Clear();

protected:
    void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info) override;

private:
    wxLog *m_previous;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

#endif
