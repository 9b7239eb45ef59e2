// known_crash_test.cpp: the classification of crashes by loaded modules and
// fault sites: report values, hint and the upload decision.
#include "common/crash/known_crash.h"

#include <gtest/gtest.h>

#include "common/crash/crash_handler.h"
#include "common/crash/report_params.h"

namespace {

// Drives cl::classify_known_crash with made-up crashes and checks the upload flag, the hint text
// and the report parameters it leaves behind. A test describes the crash with module() and
// fault(), runs classify(), then reads the outcome through value() and hint. The crash state and
// the parameters are shared globals, so they are cleared before and after each test. classify()
// clears only the hint, so a test that needs a clean slate between two cases has to call reset()
// itself.
class known_crash : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        cl::crash() = cl::crash_state{};
        cl::report_params().clear();
    }
    // The default version is non-zero because a zero version gives netapi32.dll a warning of its
    // own.
    void module(const char16_t* folder, const char16_t* name, uint64_t version = 0x0001000000000000)
    {
        // The initializer takes the name before the folder, the reverse of this function's
        // parameters. Folders are passed with their trailing backslash, since the expected hints
        // join folder and name directly.
        cl::crash().module_list.push_back({name, folder, version});
    }
    void fault(const char16_t* name, uint64_t offset)
    {
        cl::crash().fault_module = name;
        cl::crash().fault_offset = offset;
    }
    // The stored report value, URL-escaped as the query carries it.
    std::string value(const char* key)
    {
        auto it = cl::report_params().find(key);
        return it == cl::report_params().end() ? "<none>" : it->second;
    }
    bool classify()
    {
        // Starts as false, so a true result proves that the classifier wrote the flag.
        bool allowed = false;
        hint.clear();
        cl::classify_known_crash(allowed, hint);
        return allowed;
    }
    std::u16string hint;
};

TEST_F(known_crash, no_modules_allow_the_upload_and_set_nothing)
{
    EXPECT_TRUE(classify());
    EXPECT_EQ(hint, u"");
    EXPECT_TRUE(cl::report_params().empty());
}

TEST_F(known_crash, rules_on_the_fault_site_alone)
{
    struct row {
        const char16_t* module;
        uint64_t offset;
        bool allowed;
        // Expected values are in escaped form: "()" is stored as %28%29 and "::" as %3a%3a.
        const char* exfunc;
        const char* warning;
    };
    // Function name and upload decision vary independently: netcfgx.dll is refused at 142404 and
    // allowed at 88040, with a name both times. Offsets must match exactly, as kernelbase.dll
    // shows: 43896 gives a name, 43897 gives nothing.
    const row rows[] = {
        {u"HpUser.dll", 1, false, "<none>", "<none>"},
        {u"ntdll.dll", 275269, false, "<none>", "<none>"},
        {u"ntdll.dll", 21446, true, "RtlFreeHeap%28%29", "<none>"},
        {u"ntdll.dll", 135822, true, "_wcsstr%28%29", "known_crash_usually_caused_by_hooks"},
        {u"ntdll.dll", 133726, true, "<none>", "known_crash_usually_caused_by_hooks"},
        {u"MSVCRT.dll", 229023, true, "_wcscpy%28%29", "known_crash_usually_caused_by_hooks"},
        {u"msvcrt.dll", 229332, true, "_wcslen%28%29", "<none>"},
        {u"netcfgx.dll", 142404, false, "StringCbCopyW%28%29", "<none>"},
        {u"netcfgx.dll", 102967, false, "StringCchPrintfW%28%29", "<none>"},
        {u"netcfgx.dll", 88040, true, "CreateInstanceKeyPath%28%29", "<none>"},
        {u"netcfgx.dll", 149562, true, "CNetConfigCore%3a%3aHrGetFiltersEnabledForAdapter%28%29", "<none>"},
        {u"comctl32.dll", 891049, true, "CToolbar%3a%3aAddBitmap%28%29", "<none>"},
        {u"comctl32.dll", 672199, true, "CToolbar%3a%3aTB_CancelTipTrack%28%29", "<none>"},
        {u"shell32.dll", 610501, true, "ILGetSizeAndDepth%28%29", "<none>"},
        {u"kernelbase.dll", 72352, true, "_RaiseException%28%29", "<none>"},
        {u"kernelbase.dll", 43896, true, "RaiseException%28%29", "<none>"},
        {u"kernelbase.dll", 43897, true, "<none>", "<none>"},
    };
    for (const row& r : rows) {
        // Without this, the exfunc value from ntdll.dll at 135822 would still be there for the
        // next row, which expects none.
        reset();
        fault(r.module, r.offset);
        EXPECT_EQ(classify(), r.allowed) << r.offset;
        EXPECT_EQ(value("exfunc"), r.exfunc) << r.offset;
        EXPECT_EQ(value("warning"), r.warning) << r.offset;
    }
}

// One fault site, two outcomes: with no hook module loaded the upload is allowed with a warning,
// while a loaded hook module is named instead and the upload is refused.
TEST_F(known_crash, msvcrt_wcsstr_with_and_without_a_hook_module)
{
    fault(u"msvcrt.dll", 42185);
    module(u"C:\\Windows\\System32\\", u"msvcrt.dll");
    EXPECT_TRUE(classify());
    EXPECT_EQ(value("warning"), "known_crash_usually_caused_by_hooks");
    EXPECT_EQ(value("exfunc"), "_wcsstr%28%29");
    EXPECT_EQ(value("hook"), "<none>");

    reset();
    fault(u"msvcrt.dll", 42185);
    module(u"C:\\Program Files\\AV\\", u"SnxHk64.dll");
    EXPECT_FALSE(classify());
    EXPECT_EQ(value("hook"), "SnxHk64.dll");
    EXPECT_EQ(value("warning"), "<none>");
    EXPECT_EQ(value("exfunc"), "_wcsstr%28%29");
    // A refused upload does not imply a hint for the user.
    EXPECT_EQ(hint, u"");
}

TEST_F(known_crash, hook_names_in_any_case_and_by_prefix)
{
    module(u"C:\\ime\\", u"going9.IME");
    module(u"C:\\x\\", u"eplghooks.dll");
    module(u"C:\\x\\", u"LTC_help64_v2.dll");
    module(u"C:\\x\\", u"keycrypt64");   // listed and a prefix: twice
    // With no fault site set, loaded hook modules are reported but do not stop the upload.
    EXPECT_TRUE(classify());
    // Names keep their spelling and load order, and the separating comma is stored as %2c.
    EXPECT_EQ(value("hook"), "going9.IME%2ceplghooks.dll%2cLTC_help64_v2.dll%2ckeycrypt64%2ckeycrypt64");
}

TEST_F(known_crash, programs_are_listed_once_per_module_and_need_their_folder)
{
    module(u"C:\\Program Files\\AIMP\\", u"aimp_menu64.dll");
    module(u"C:\\Program Files\\AIMP\\", u"aimp_shell.dll");
    module(u"C:\\Other\\", u"wblind.dll");                      // folder part "windowblinds" missing
    module(u"C:\\Program Files\\Ad Muncher\\", u"am64-3.dll");   // by prefix
    EXPECT_TRUE(classify());
    EXPECT_EQ(value("hook"), "aimp_menu64.dll%2caimp_shell.dll%2cam64-3.dll");
    // One line per matching module, not per program, so AIMP appears twice. The wblind.dll module
    // is left out of both the hook value and the hint.
    EXPECT_EQ(hint, cl::crash_dialog_texts().other_programs + u"\n\nAIMP\nAIMP\nAd Muncher\n");
}

TEST_F(known_crash, a_program_module_in_the_wrong_folder_can_still_be_a_hook)
{
    // "hpuser.dll" is both a hook module and a program module whose folder
    // part is a full path.
    module(u"C:\\Somewhere\\", u"hpuser.dll");
    // Being loaded is not enough to refuse the upload; the table above refuses it when the same
    // module is the fault module.
    EXPECT_TRUE(classify());
    EXPECT_EQ(value("hook"), "hpuser.dll");
    EXPECT_EQ(hint, u"");
}

TEST_F(known_crash, a_suspect_module_gives_the_virus_hint_and_forbids_the_upload)
{
    module(u"C:\\Windows\\System32\\", u"MGKing0.dll");
    module(u"C:\\ProgramData\\WinCert\\", u"win64cert.dll");
    EXPECT_FALSE(classify());
    EXPECT_EQ(value("hook"), "MGKing0.dll%2cwin64cert.dll");
    const cl::crash_texts& t = cl::crash_dialog_texts();
    // Only MGKing0.dll is shown with its full path; win64cert.dll reaches the hook value but not
    // the hint.
    EXPECT_EQ(hint, t.injected_module + u"\n\nC:\\Windows\\System32\\MGKing0.dll\n\n" + t.virus_hint + u"\n");
}

TEST_F(known_crash, lpk_from_the_system_folder_is_harmless)
{
    // The test program does not run from the machine root: its own folder is
    // unknown, so lpk.dll can never match it.
    module(u"C:\\Windows\\System32\\", u"lpk.dll");
    EXPECT_TRUE(classify());
    EXPECT_EQ(hint, u"");
}

TEST_F(known_crash, tablet_wine_and_netapi32_values)
{
    module(u"C:\\w\\", u"TipTsf.dll");
    EXPECT_TRUE(classify());
    EXPECT_EQ(value("pc"), "TABLET");
    // There is no reset before this step: TipTsf.dll is still listed, so the next check shows WINE
    // replacing TABLET.
    module(u"C:\\w\\", u"winex11.drv");
    module(u"C:\\w\\", u"netapi32.dll", 0);
    classify();
    EXPECT_EQ(value("pc"), "WINE");
    EXPECT_EQ(value("warning"), "netapi32.dll_has_version_0");
    // Needed because the warning from the previous run would otherwise survive into the version 1
    // case.
    reset();
    module(u"C:\\w\\", u"netapi32.dll", 1);
    classify();
    EXPECT_EQ(value("warning"), "<none>");
}

}  // namespace
