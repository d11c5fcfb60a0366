/* The agent record classes: attribute flags, the XML text and the JSON form, deep
 * copies, secrets, and refusal of malformed input. */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>

#include "zva_core/am_records.h"

using namespace ZvaPluginAm;

namespace {

// Builds one configuration with one item in each of three lists, and values that stress the text
// forms: a name with a non-ASCII character and angle brackets, an exclusion holding an ampersand,
// a double quote, an apostrophe and a tab, and a tenant set to the largest 32-bit unsigned value.
CAmVmConfig SampleVm() {
    CAmVmConfig vm;
    CAmConfig &am = vm.AmConfigs.Add();
    am.Id.Set(7);
    am.Name.Set(wxString::FromUTF8("manual \xc3\xa9 <scan>"));
    am.FileSelection.Set(3);
    am.ExtListId.Set(2);
    am.ActionMode.Set(2);
    am.FirstAction.Set(3);
    CAmItemList &dirs = vm.DirLists.Add();
    dirs.Id.Set(1);
    dirs.Items.Set("/srv,/home");
    CAmAssignment &as = vm.Assignments.Add();
    as.Kind.Set(1);
    as.AntiMalwareId.Set(7);
    vm.ManualCachePolicy.Set(4);
    vm.BrenicRuleExclusion.Set("a&b\"c'd\te");
    vm.ScanCacheTenant.Set(0xffffffffu);
    return vm;
}

} // namespace

// A default-constructed record has every attribute null and unparsed, so the XML holds only the
// class name and the JSON is an empty object.
TEST(Records, FreshObjectIsNullAndWritesOnlyItsName) {
    CAmStatus status;
    // The cast selects the const overload of Attributes, which yields const pointers.
    for (const ZvaCore::XMLAttributeBase *a : static_cast<const CAmStatus &>(status).Attributes()) {
        EXPECT_TRUE(a->IsNull()) << a->Name();
        EXPECT_FALSE(a->WasParsed()) << a->Name();
    }
    EXPECT_EQ(status.ToXml(), "<CAmStatus/>");
    EXPECT_EQ(status.ToJsonString(), "{}");
}

TEST(Records, AssignmentKeepsNullFlagUntilMarkedPresent) {
    CAmStatus status;
    // Plain assignment stores the value but leaves the null flag set, so the attribute stays out
    // of the text until SetAttributeNull clears the flag.
    status.AmScanState = 2;
    EXPECT_TRUE(status.AmScanState.IsNull());
    EXPECT_EQ(status.ToXml(), "<CAmStatus/>");
    status.SetAttributeNull(status.AmScanState, false);
    status.StatusFlag2 = true;
    status.SetAttributeNull(status.StatusFlag2, false);
    // Both attributes now appear, and the bool is written as the word true.
    EXPECT_EQ(status.ToXml(), "<CAmStatus AmScanState=\"2\" StatusFlag2=\"true\"/>");
    // Setting the flag again drops that attribute from the text, while the other one stays.
    status.SetAttributeNull(status.AmScanState, true);
    EXPECT_EQ(status.ToXml(), "<CAmStatus StatusFlag2=\"true\"/>");
}

// Attributes are written in the order their members registered, so two objects set in different
// orders give the same text in both forms.
TEST(Records, TextIsInDeclarationOrderWhateverTheOrderOfSetting) {
    CAmAssignment a, b;
    a.ScheduleId.Set(4);
    a.Kind.Set(0);
    a.Priority.Set(-3);
    b.Kind.Set(0);
    b.Priority.Set(-3);
    b.ScheduleId.Set(4);
    EXPECT_EQ(a.ToXml(), "<CAmAssignment Kind=\"0\" Priority=\"-3\" ScheduleId=\"4\"/>");
    EXPECT_EQ(a.ToXml(), b.ToXml());
    // Integers go into JSON as numbers, in the same order as in the XML.
    EXPECT_EQ(a.ToJsonString(), "{\"Kind\":0,\"Priority\":-3,\"ScheduleId\":4}");
}

TEST(Records, XmlRoundTripKeepsValuesListsAndEscapes) {
    CAmVmConfig vm = SampleVm();
    std::string xml = vm.ToXml();
    // Each markup character and the tab come out as entity or character references.
    EXPECT_NE(xml.find("a&amp;b&quot;c&apos;d&#9;e"), std::string::npos) << xml;
    EXPECT_NE(xml.find("&lt;scan&gt;"), std::string::npos) << xml;

    CAmVmConfig back;
    std::string error;
    // Reading back through the wxString path, toString then FromString, gives identical XML.
    ASSERT_TRUE(back.FromString(vm.toString(), &error)) << error;
    EXPECT_EQ(back.ToXml(), xml);
    ASSERT_EQ(back.AmConfigs.Count(), 1u);
    EXPECT_EQ(back.AmConfigs.At(0)->Name.Get(), wxString::FromUTF8("manual \xc3\xa9 <scan>"));
    // Only attributes present in the text are marked parsed; SensorText was absent, so it is
    // neither parsed nor present.
    EXPECT_TRUE(back.AttributeWasParsed(back.BrenicRuleExclusion));
    EXPECT_FALSE(back.AttributeWasParsed(back.SensorText));
    EXPECT_TRUE(back.SensorText.IsNull());
    // The largest 32-bit unsigned value is below 2^53, so it comes back unchanged.
    EXPECT_EQ(back.ScanCacheTenant.Get(), 0xffffffffu);
}

TEST(Records, JsonRoundTripAndParsedFlags) {
    CAmVmConfig vm = SampleVm();
    CAmVmConfig back;
    std::string error;
    // The object read back from the JSON form writes the same XML as the source.
    ASSERT_TRUE(back.FromJsonString(vm.ToJsonString(), &error)) << error;
    EXPECT_EQ(back.ToXml(), vm.ToXml());
    // Parsed flags are kept per object: the list and the item's FirstAction were in the input, and
    // SecondAction was not.
    EXPECT_TRUE(back.AttributeWasParsed(back.AmConfigs));
    EXPECT_TRUE(back.AmConfigs.At(0)->AttributeWasParsed(back.AmConfigs.At(0)->FirstAction));
    EXPECT_FALSE(back.AmConfigs.At(0)->AttributeWasParsed(back.AmConfigs.At(0)->SecondAction));
}

// A list that is cleared and then marked present is written as an empty child element, and it
// stays present, not null, after reading that XML or an empty JSON array.
TEST(Records, EmptyListIsPresentAndKept) {
    CZaVoziriZazuva g;
    g.Features.Clear();
    g.SetAttributeNull(g.Features, false);
    EXPECT_EQ(g.ToXml(), "<CZaVoziriZazuva><Features/></CZaVoziriZazuva>");
    CZaVoziriZazuva back;
    ASSERT_TRUE(back.FromXml(g.ToXml()));
    EXPECT_FALSE(back.Features.IsNull());
    EXPECT_EQ(back.Features.Count(), 0u);
    ASSERT_TRUE(back.FromJsonString("{\"Features\":[]}"));
    EXPECT_FALSE(back.Features.IsNull());
}

// Copy construction clones every list item, so edits to the copy's items, lists and values leave
// the original untouched.
TEST(Records, DeepCopyIsIndependentAndItsAttributesAreItsOwn) {
    CAmVmConfig vm = SampleVm();
    CAmVmConfig copy(vm);
    copy.AmConfigs.At(0)->Name.Set("changed");
    copy.DirLists.Add().Id.Set(9);
    copy.ManualCachePolicy.Set(99);
    EXPECT_EQ(vm.AmConfigs.At(0)->Name.Get(), wxString::FromUTF8("manual \xc3\xa9 <scan>"));
    EXPECT_EQ(vm.DirLists.Count(), 1u);
    EXPECT_EQ(vm.ManualCachePolicy.Get(), 4u);

    /* The copy's registry reaches the copy's members, not the original's. */
    EXPECT_EQ(copy.FindAttribute("ManualCachePolicy"), &copy.ManualCachePolicy);
    // Clone returns a new object of the dynamic class, which the unique_ptr holds and deletes.
    std::unique_ptr<ZvaCore::XMLObject> clone(vm.Clone());
    EXPECT_EQ(clone->ToXml(), vm.ToXml());
    EXPECT_STREQ(clone->ClassName(), "CAmVmConfig");

    CAmVmConfig assigned;
    // Assignment makes a deep copy as well.
    assigned = copy;
    EXPECT_EQ(assigned.ToXml(), copy.ToXml());
    copy.DirLists.Clear();
    // Two items: the one from SampleVm plus the one added to the copy; clearing the copy
    // afterwards leaves them in place.
    EXPECT_EQ(assigned.DirLists.Count(), 2u);
}

TEST(Records, CopyWithMembersNulledNormalisesTheText) {
    /* What the command handler does to compare two AM configurations. */
    CAmConfig a, b;
    a.Id.Set(1);
    a.Name.Set("x");
    a.Spyware.Set(1);
    b.Id.Set(2);
    b.Name.Set("y");
    b.Spyware.Set(1);
    // Only the copies are nulled, so the members that differ drop out of their text, and the rest
    // matches while the originals still differ.
    CAmConfig na(a), nb(b);
    na.SetAttributeNull(na.Id, true);
    na.SetAttributeNull(na.Name, true);
    nb.SetAttributeNull(nb.Id, true);
    nb.SetAttributeNull(nb.Name, true);
    EXPECT_EQ(na.toString(), nb.toString());
    EXPECT_NE(a.toString(), b.toString());
}

// With no mode the password is written; Omit drops the key entirely, Mask writes the mask in its
// place, and Dump always masks.
TEST(Records, SecretsOmittedMaskedOrIncluded) {
    CZaVoziriZazuva g;
    CAmProxy &p = g.Proxies.Add();
    p.Id.Set(3);
    p.User.Set("u");
    p.Password.Set("s3cret");
    EXPECT_NE(g.ToJsonString().find("s3cret"), std::string::npos);
    std::string omitted = g.ToJsonString(ZvaCore::SecretMode::Omit);
    EXPECT_EQ(omitted.find("s3cret"), std::string::npos);
    EXPECT_EQ(omitted.find("Password"), std::string::npos);
    std::string masked = g.ToJsonString(ZvaCore::SecretMode::Mask);
    EXPECT_NE(masked.find("\"Password\":\"***\""), std::string::npos) << masked;
    EXPECT_EQ(g.Dump().find("s3cret"), std::string::npos);
    EXPECT_NE(g.Dump().find("Password=\"***\""), std::string::npos);
}

// Values beyond 2^53 in magnitude go into JSON as decimal strings and are read back from them;
// smaller values stay numbers.
TEST(Records, SixtyFourBitValuesSurviveTheJsonForm) {
    CSqlAmEvent e;
    e.QuarantineSize.Set(UINT64_MAX);
    e.EventTimeMs.Set(INT64_MIN);
    e.Time1Ms.Set(1700000000123);
    std::string json = e.ToJsonString();
    // The largest 64-bit unsigned value is quoted, while Time1Ms, below 2^53, stays a bare number.
    EXPECT_NE(json.find("\"QuarantineSize\":\"18446744073709551615\""), std::string::npos);
    EXPECT_NE(json.find("\"Time1Ms\":1700000000123"), std::string::npos);
    CSqlAmEvent back;
    ASSERT_TRUE(back.FromJsonString(json));
    EXPECT_EQ(back.QuarantineSize.Get(), UINT64_MAX);
    EXPECT_EQ(back.EventTimeMs.Get(), INT64_MIN);
    EXPECT_EQ(back.Time1Ms.Get(), 1700000000123);
}

// A new entry already holds kPerfItems performance items, and metrics are set at both the group
// level and the item level.
TEST(Records, MetricsEntriesCarryEightPerformanceItems) {
    CMetricsEvent m;
    CProviderCommonMetrics &g = m.Providers.Add();
    g.Group.Set("sync-file");
    g.SetMetrics(1, 2);
    g.SetOtherNsMetrics(3, 4);
    CProviderEventMetrics &entry = g.Entries.Add();
    ASSERT_EQ(entry.Perf.Count(), CProviderEventMetrics::kPerfItems);
    entry.Perf.At(0)->SetMetrics(5, 6);
    entry.Perf.At(0)->SetOtherNsMetrics(7, 8);
    // One counter is set, then the counters are marked present so that they are written at all.
    m.ModuleCounters[91] = 42;
    m.SetAttributeNull(m.ModuleCounters, false);
    CMetricsEvent back;
    std::string error;
    ASSERT_TRUE(back.FromJsonString(m.ToJsonString(), &error)) << error;
    // Both the JSON form and the XML form restore the nested lists and the counter.
    EXPECT_EQ(back.ToXml(), m.ToXml());
    EXPECT_EQ(back.ModuleCounters[91], 42u);
    ASSERT_TRUE(back.FromXml(m.ToXml(), &error)) << error;
    EXPECT_EQ(back.Providers.At(0)->Entries.At(0)->Perf.At(0)->OtherNs2.Get(), 8u);
}

/* Bad input: each text is refused with a message, and the object stays usable. */
TEST(Records, MalformedInputIsRefused) {
    // One malformed text, and whether it goes to the JSON reader or the XML reader.
    struct Case {
        const char *text;
        bool json;
    } cases[] = {
        {"{\"Kind\":\"x\"}", true},
        {"{\"Kind\":1.5}", true},
        {"{\"Kind\":4294967296}", true},
        {"{\"Kind\":true}", true},
        {"{\"Nope\":1}", true},
        {"{\"Kind\":1,\"Kind\":2}", true},
        {"[1]", true},
        {"{\"Kind\":", true},
        {"{\"Kind\":\"99999999999\"}", true},
        {"{\"Kind\":\" 1\"}", true},
        {"<CAmAssignment Kind=\"1x\"/>", false},
        {"<CAmAssignment Kind=\"\"/>", false},
        {"<CAmAssignment Nope=\"1\"/>", false},
        {"<CAmConfig Kind=\"1\"/>", false},
        {"<CAmAssignment><Lists/></CAmAssignment>", false},
        {"<CAmAssignment", false},
        {"", false},
        {"text only", false},
    };
    // Each case gets a fresh object and must fail with a non-empty message.
    for (const Case &c : cases) {
        CAmAssignment a;
        std::string error;
        bool ok = c.json ? a.FromJsonString(c.text, &error) : a.FromXml(c.text, &error);
        EXPECT_FALSE(ok) << c.text;
        EXPECT_FALSE(error.empty()) << c.text;
    }
    CAmVmConfig vm;
    std::string error;
    // Nested failures: a list item that is not an object, a list given as an object, an escaped
    // NUL, bytes that are not UTF-8, an item of the wrong class, and counters given in forms the
    // counter attribute refuses.
    EXPECT_FALSE(vm.FromJsonString("{\"AmConfigs\":[{\"Id\":1},3]}", &error));
    EXPECT_FALSE(vm.FromJsonString("{\"AmConfigs\":{}}", &error));
    EXPECT_FALSE(vm.FromJsonString("{\"BmPathExclusion\":\"\\u0000x\"}", &error));
    EXPECT_FALSE(vm.FromJsonString("{\"BmPathExclusion\":\"\xff\xfe\"}", &error));
    EXPECT_FALSE(vm.FromXml("<CAmVmConfig><AmConfigs><CAmItemList/></AmConfigs></CAmVmConfig>",
                            &error));
    CMetricsEvent m;
    EXPECT_FALSE(m.FromJsonString("{\"OdsCounters\":[1,2]}", &error));
    EXPECT_FALSE(m.FromXml("<CMetricsEvent OdsCounters=\"1 2\"/>", &error));
    /* An escaped backslash before "u0000" is text, not a NUL. */
    ASSERT_TRUE(vm.FromJsonString("{\"BmPathExclusion\":\"a\\\\u0000\"}", &error)) << error;
    EXPECT_EQ(vm.BmPathExclusion.Get(), wxString("a\\u0000"));
    /* After a refusal the object parses good input again. */
    ASSERT_TRUE(vm.FromJsonString("{\"ManualCachePolicy\":5}", &error)) << error;
    EXPECT_EQ(vm.ManualCachePolicy.Get(), 5u);
}

/* Controls inside strings: the escaped NUL and every raw byte below 0x20 are refused
 * (the parser keeps raw ones, and a NUL cuts the string for its readers); between
 * tokens blanks stay blanks, and escapes of other controls are text. */
TEST(Records, ControlCharactersInJsonStringsAreRefused) {
    using ZvaCore::JsonTextStringFault;
    // The two messages that JsonTextStringFault returns.
    const char *kNul = "NUL character in a string";
    const char *kControl = "control character in a string";
    // Each byte from 0 to 31 is placed raw inside a string value, and only the zero byte counts as
    // NUL.
    for (int c = 0; c < 0x20; c++) {
        std::string text = std::string("{\"BmPathExclusion\":\"a") + static_cast<char>(c) + "b\"}";
        const char *fault = JsonTextStringFault(text.data(), text.size());
        ASSERT_NE(fault, nullptr) << c;
        EXPECT_STREQ(fault, c == 0 ? kNul : kControl) << c;
        EXPECT_EQ(ZvaCore::JsonTextHasNul(text.data(), text.size()), c == 0) << c;
        CAmVmConfig vm;
        std::string error;
        EXPECT_FALSE(vm.FromJsonString(text, &error)) << c;
        EXPECT_NE(error.find(c == 0 ? "NUL" : "control"), std::string::npos) << error;
    }
    // Texts checked by the scanner alone, each with the message it should give, or null for none.
    struct Case {
        std::string text;
        const char *fault;
    } cases[] = {
        {"{\"a\":\"x\\u0000\"}", kNul},
        {"{\"a\\u0000\":1}", kNul},
        {"{\"a\":\"x\\\\u0000\"}", nullptr},  /* an escaped backslash, then text */
        {"{\"a\":\"\\\"\n\"}", kControl},   /* the escaped quote does not end it */
        {"{\"a\":\"\\u0001\\n\\t\"}", nullptr},
        {"{\r\n\t\"a\" :\t\"b\"\n}\n", nullptr},
        {"{\"a\":\"\xc3\xa9\x7f\"}", nullptr},
        {"{\"a\":\"b\"}\x01", nullptr},          /* outside a string: the parser's to refuse */
    };
    for (const Case &c : cases) {
        const char *fault = JsonTextStringFault(c.text.data(), c.text.size());
        if (c.fault)
            EXPECT_STREQ(fault, c.fault) << c.text;
        else
            EXPECT_EQ(fault, nullptr) << c.text;
    }
}

// JSON null marks the attribute parsed but keeps it null.
TEST(Records, JsonNullMarksAttributeParsedAndNull) {
    CZaVoziriZazuva g;
    ASSERT_TRUE(g.FromJsonString("{\"SkipODSFileSystemType\":null,\"NumWorker\":2}"));
    EXPECT_TRUE(g.AttributeWasParsed(g.SkipODSFileSystemType));
    EXPECT_TRUE(g.SkipODSFileSystemType.IsNull());
    EXPECT_FALSE(g.NumWorker.IsNull());
    /* A second parse starts from the constructor's values. */
    ASSERT_TRUE(g.FromJsonString("{}"));
    EXPECT_FALSE(g.AttributeWasParsed(g.NumWorker));
    EXPECT_EQ(g.NumWorker.Get(), 0u);
}

/* Every character from 1 to 127, and multi-byte UTF-8, survive both forms. */
TEST(Records, EveryCharacterSurvivesBothForms) {
    // Bytes 1 to 127, all of ASCII including the controls.
    std::string all;
    for (int c = 1; c < 128; c++)
        all += static_cast<char>(c);
    all += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"; /* e-acute, euro, an emoji */
    // Suffixes of length 0, 7, 14 and so on up to 133 of the 136 bytes; each one starts on an
    // ASCII byte or at the start of a multi-byte character, so every one is valid UTF-8.
    for (size_t len = 0; len <= all.size(); len += 7) {
        CAmItemList item;
        std::string text = all.substr(all.size() - len);
        item.Items.Set(wxString::FromUTF8(text.data(), text.size()));
        // wxString::FromUTF8 yields an empty string for bytes it refuses, so an empty result for
        // non-empty text would mean the input was lost.
        ASSERT_FALSE(text.size() && item.Items.Get().empty());
        CAmItemList back;
        std::string error;
        ASSERT_TRUE(back.FromXml(item.ToXml(), &error)) << error;
        wxScopedCharBuffer b = back.Items.Get().utf8_str();
        // The text is compared as UTF-8 bytes after the XML round trip, and again after the JSON
        // one.
        EXPECT_EQ(std::string(b.data(), b.length()), text) << len;
        ASSERT_TRUE(back.FromJsonString(item.ToJsonString(), &error)) << error;
        b = back.Items.Get().utf8_str();
        EXPECT_EQ(std::string(b.data(), b.length()), text) << len;
    }
}
