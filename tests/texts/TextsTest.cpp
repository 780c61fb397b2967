/*
 * Checks which wording is chosen for a UI language id, and how that id is worked out from locale
 * variables. The text tests pass a fixed id to the loaders, so the machine's own settings play no
 * part. The locale tests give LocaleUiLanguage a lambda to look variables up with, and the last
 * one follows the result on into a loaded text.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "texts/LocaleUiLanguage.h"
#include "texts/Texts.h"

namespace tevoro {
namespace {

class FixedLanguage final : public UiLanguage {
public:
    explicit FixedLanguage(uint16_t id) : m_Id(id) {}
    uint16_t GetUserDefaultUILanguage() const override { return m_Id; }

private:
    uint16_t m_Id;
};

// Language ids keep the primary language in the low 10 bits, and 0x0804, 0x1004, 0x0C04, 0x0404
// and 0x0004 have 4 there. Just the full value 0x0804 may select Chinese; a check of the primary
// language alone would fail four of these rows.
TEST(LocalizedText, OnlyChinesePrcGetsTheChineseRange) {
    struct Case {
        uint16_t langId;
        std::u16string fileType;
        std::u16string text13;
    };
    const Case cases[] = {
        {0x0804, u"文件类型中显示的内容", u"请升级到最新版本"},
        {0x0409, u"File type", u""},
        {0x1004, u"File type", u""},  // Chinese (Singapore)
        {0x0C04, u"File type", u""},  // Chinese (Hong Kong)
        {0x0404, u"File type", u""},  // Chinese (Taiwan)
        {0x0004, u"File type", u""},
        {0x0000, u"File type", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.langId);
        const FixedLanguage language(c.langId);
        EXPECT_EQ(LoadLocalizedText(TEXT_FILE_TYPE, language), c.fileType);
        EXPECT_EQ(LoadLocalizedText(13, language), c.text13);
        EXPECT_EQ(LoadLocalizedText(TEXT_TITLE, language), u"Tevoro Update v2.16");
    }
}

TEST(LocalizedText, IdsAndEdgesOfTheTable) {
    EXPECT_EQ(LoadStringById(129), u"搜索");
    EXPECT_EQ(LoadStringById(145), u"1.");
    EXPECT_EQ(LoadStringById(238), u"Search");
    EXPECT_EQ(LoadStringById(251), u"");
    EXPECT_EQ(LoadStringById(254),
              u"* If anything wrong. Hold START 8 seconds can reset controller. You can try to "
              u"update firmware again");
    // 128 and 146 lie just outside 129 to 145, and 237 and 255 just outside 238 to 254, so an
    // off-by-one at an end of either range shows here. The largest u32 checks an id far past the
    // table.
    for (uint32_t emptyId : {0u, 128u, 146u, 159u, 237u, 255u, 0xFFFFFFFFu}) {
        EXPECT_TRUE(LoadStringById(emptyId).empty()) << emptyId;
    }
    EXPECT_EQ(LoadLocalizedText(17, FixedLanguage(0x0409)), u"");
    EXPECT_EQ(LoadLocalizedText(2, FixedLanguage(0x0804)), u"正在更新固件,是否立即停止？");
    // The English table text 14 quotes "USB Update"; the dialog's own instruction does not.
    const std::u16string table14 = LoadLocalizedText(14, FixedLanguage(0x0409));
    EXPECT_NE(table14.find(u"\"USB Update\""), std::u16string::npos);
    EXPECT_EQ(INSTRUCTION_TEXT_ENGLISH.find(u'"'), std::u16string_view::npos);
    // In Chinese the table text and the dialog's instruction must stay equal, so a change to one
    // needs the same change to the other.
    EXPECT_EQ(LoadLocalizedText(14, FixedLanguage(0x0804)), INSTRUCTION_TEXT_CHINESE);
}

TEST(LocalizedText, FixedTextsFollowTheLanguageExceptTheMismatchMessage) {
    const FixedLanguage chinese(0x0804);
    const FixedLanguage english(0x0404);
    EXPECT_EQ(SuccessText(chinese), u"更新成功！");
    EXPECT_EQ(SuccessMessage(chinese), u"更新成功!");
    // The Chinese pair differs in its last character, a full-width exclamation mark against an
    // ASCII one; the English pair is identical.
    EXPECT_NE(SuccessText(chinese), SuccessMessage(chinese));
    EXPECT_EQ(SuccessText(english), u"Updated successful!");
    EXPECT_EQ(SuccessMessage(english), u"Updated successful!");
    EXPECT_EQ(InstructionText(chinese), INSTRUCTION_TEXT_CHINESE);
    EXPECT_EQ(InstructionText(english), INSTRUCTION_TEXT_ENGLISH);
    EXPECT_EQ(ImageFilterDescription(chinese), u"文件类型中显示的内容(*.dat)");
    EXPECT_EQ(ImageFilterDescription(english), u"File type(*.dat)");
    // Takes no language, so it is Chinese for every user.
    EXPECT_EQ(FILE_MISMATCH_MESSAGE, u"文件不匹配");
}

TEST(LocaleLanguage, LocaleNamesMapToLanguageIds) {
    // What follows the '.' does not affect the id, but the part before it must match in full and
    // in case: zh_cn and zh_CNX fall back to 0x0409, as do C, POSIX, an empty name and the unknown
    // xx_YY.
    const std::pair<const char*, uint16_t> cases[] = {
        {"zh_CN", 0x0804},       {"zh_CN.UTF-8", 0x0804}, {"zh_CN.GB18030@x", 0x0804},
        {"zh_CN.gbk", 0x0804},   {"zh_SG.UTF-8", 0x1004}, {"zh_TW.UTF-8", 0x0404},
        {"zh_HK", 0x0C04},       {"zh", 0x0004},          {"zh_cn", 0x0409},
        {"zh_CNX", 0x0409},      {"en_US.UTF-8", 0x0409}, {"en_GB", 0x0809},
        {"de_DE.UTF-8", 0x0407}, {"ja_JP.eucJP", 0x0411}, {"C", 0x0409},
        {"C.UTF-8", 0x0409},     {"POSIX", 0x0409},       {"", 0x0409},
        {"xx_YY", 0x0409},
    };
    for (const auto& [name, id] : cases) {
        EXPECT_EQ(LangIdFromLocaleName(name), id) << name;
    }
}

TEST(LocaleLanguage, FirstNonEmptyVariableWins) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        uint16_t expected;
    };
    // Precedence runs LANGUAGE, LC_ALL, LC_MESSAGES, LANG, and a variable set to empty is passed
    // over. The first entry of a LANGUAGE list decides: en_US:zh_CN gives 0x0409 even with LANG at
    // zh_CN.UTF-8.
    const Case cases[] = {
        {{}, 0x0409},
        {{{"LANG", "zh_CN.UTF-8"}}, 0x0804},
        {{{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, 0x0409},
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, 0x0804},
        {{{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LC_ALL", "de_DE"}}, 0x0407},
        {{{"LC_ALL", ""}, {"LANG", "zh_CN"}}, 0x0804},
        {{{"LANGUAGE", "zh_CN:en_US"}, {"LC_ALL", "en_US"}}, 0x0804},
        {{{"LANGUAGE", "en_US:zh_CN"}, {"LANG", "zh_CN.UTF-8"}}, 0x0409},
        {{{"LANGUAGE", ""}, {"LANG", "zh_CN.UTF-8"}}, 0x0804},
        {{{"LANGUAGE", ":zh_CN"}, {"LANG", "en_US"}}, 0x0409},
        {{{"LANG", "C"}}, 0x0409},
    };
    for (const Case& c : cases) {
        const LocaleUiLanguage language([&](const char* name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        EXPECT_EQ(language.GetUserDefaultUILanguage(), c.expected)
            << "LANGUAGE/LC_ALL/LC_MESSAGES/LANG case " << (&c - cases);
    }
}

TEST(LocaleLanguage, ReadsTheEnvironmentAfreshEachTime) {
    std::string lang = "zh_CN.UTF-8";
    // lang is captured by reference, so the assignment below reaches the existing object; a
    // language cached at construction or first use would fail the second check.
    const LocaleUiLanguage language([&](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "LANG") {
            return lang;
        }
        return std::nullopt;
    });
    EXPECT_TRUE(language.IsSimplifiedChinese());
    lang = "en_US.UTF-8";
    EXPECT_FALSE(language.IsSimplifiedChinese());
    EXPECT_EQ(LoadLocalizedText(TEXT_FILE_TYPE, language), u"File type");
}

}  // namespace
}  // namespace tevoro
