/*
 * Supplies the program's texts in Chinese or English. Numbered texts sit in one table, which
 * LoadStringById reads by resource id and LoadLocalizedText by text number and language. The
 * remaining texts are pairs of constants, and a small function for each picks one. No choice is
 * remembered: each of these functions asks the UiLanguage it is given on every call.
 */
#include "texts/Texts.h"

#include <array>

namespace tevoro {

namespace {

// A row's position is its id, so inserting or reordering rows renumbers the texts after it. Too
// few rows still compile and leave empty texts at the end.
struct TableRow {
    std::u16string_view chinese;
    std::u16string_view english;
};

// Row n holds text number n: Chinese id 129 + n, English id 238 + n.
constexpr std::array<TableRow, TEXT_COUNT> kTable{{
    {u"搜索", u"Search"},
    {u"更新", u"Update"},
    {u"正在更新固件,是否立即停止？", u"The new firmware is updating,and it is turned off"},
    {u"文件类型中显示的内容", u"File type"},
    {u"升级成功。", u"Updated successful!"},
    {u"升级新固件", u"New firmware"},
    {u"Tevoro Update v2.16", u"Tevoro Update v2.16"},
    {u"固件更新失败", u"Firmware update failure"},
    {u"正在搜索蓝牙设备", u"Searching for Bluetooth devices"},
    {u"警告", u"warning"},
    {u"打开蓝牙设备错误", u"Open bluetooth error"},
    {u"固件更新失败,请将手柄工作在 BOOT 模式",
     u"Firmware update failure, please handle work in BOOT mode"},
    {u"升级", u"Update"},
    {u"请升级到最新版本", u""},  // English id 251 is empty
    {u"1. 手柄关机状态下按住 LB + RB 插入 USB，电源灯闪烁。\r\n\r\n2. 点击升级按钮升级。",
     u"1. While the controller is off, press and hold LB + RB and\r\n   connect the controller "
     u"to the PC via a USB cable. The\r\n   power light will blink.\r\n\r\n2. Click \"USB "
     u"Update\" button and select firmware file(.dat)."},
    {u"当前版本为:", u"current version is:"},
    {u"1.",
     u"* If anything wrong. Hold START 8 seconds can reset controller. You can try to update "
     u"firmware again"},
}};

}  // namespace

std::u16string_view LoadStringById(uint32_t id) {
    // The lower bound is tested first, so the unsigned subtraction cannot wrap. Id 251 fails this
    // range and reaches the English one: 251 - 238 = row 13.
    if (id >= STRING_ID_CHINESE && id < STRING_ID_CHINESE + TEXT_COUNT) {
        return kTable[id - STRING_ID_CHINESE].chinese;
    }
    if (id >= STRING_ID_ENGLISH && id < STRING_ID_ENGLISH + TEXT_COUNT) {
        return kTable[id - STRING_ID_ENGLISH].english;
    }
    // An unknown id looks the same to the caller as a text that is empty, such as 251.
    return {};
}

std::u16string LoadLocalizedText(uint32_t n, const UiLanguage& language) {
    // Out-of-range numbers land on ids that hold nothing, as they would in the resource table.
    const uint32_t base = language.IsSimplifiedChinese() ? STRING_ID_CHINESE : STRING_ID_ENGLISH;
    // Must come before the addition: a large n could otherwise reach the other language's ids, as
    // 129 + 109 = 238 is English text 0.
    if (n >= TEXT_COUNT) {
        return {};
    }
    return std::u16string(LoadStringById(base + n));
}

std::u16string_view InstructionText(const UiLanguage& language) {
    return language.IsSimplifiedChinese() ? INSTRUCTION_TEXT_CHINESE : INSTRUCTION_TEXT_ENGLISH;
}

std::u16string_view SuccessText(const UiLanguage& language) {
    return language.IsSimplifiedChinese() ? SUCCESS_TEXT_CHINESE : SUCCESS_TEXT_ENGLISH;
}

std::u16string_view SuccessMessage(const UiLanguage& language) {
    return language.IsSimplifiedChinese() ? SUCCESS_MESSAGE_CHINESE : SUCCESS_MESSAGE_ENGLISH;
}

std::u16string_view ControllerInUseText(const UiLanguage& language) {
    return language.IsSimplifiedChinese() ? CONTROLLER_IN_USE_CHINESE : CONTROLLER_IN_USE_ENGLISH;
}

std::u16string_view UpdateRunningText(const UiLanguage& language) {
    return language.IsSimplifiedChinese() ? UPDATE_RUNNING_CHINESE : UPDATE_RUNNING_ENGLISH;
}

std::u16string ImageFilterDescription(const UiLanguage& language) {
    // The pattern follows the text without a space, in both languages.
    return LoadLocalizedText(TEXT_FILE_TYPE, language) + u"(*.dat)";
}

}  // namespace tevoro
