#pragma once
// Every text the user sees, in Simplified Chinese and English, and the choice between them.
// Standard library only, so the command-line flasher shares it with the dialog.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Utf8.h"
#include "texts/UiLanguage.h"

namespace tevoro {

inline constexpr uint32_t TEXT_COUNT = 17;  // text numbers 0..16
inline constexpr uint32_t STRING_ID_CHINESE = 129;
inline constexpr uint32_t STRING_ID_ENGLISH = 238;

inline constexpr uint32_t TEXT_STOP_QUESTION = 2;
inline constexpr uint32_t TEXT_FILE_TYPE = 3;
inline constexpr uint32_t TEXT_TITLE = 6;
inline constexpr uint32_t TEXT_UPDATE_FAILED = 7;        // nothing on the controller was touched
inline constexpr uint32_t TEXT_UPDATE_FAILED_BOOT = 11;  // erased or written: update again

// The string table entry with this id; empty for an id that holds no text.
std::u16string_view LoadStringById(uint32_t id);

// Text number n in the language the UI asks for right now (129 + n for Chinese (PRC), 238 + n
// otherwise). Empty when that id holds nothing; there is no fall-back to the other language.
std::u16string LoadLocalizedText(uint32_t n, const UiLanguage& language);

// Texts fixed in the program rather than in the table.
inline constexpr std::u16string_view INSTRUCTION_TEXT_CHINESE =
    u"1. 手柄关机状态下按住 LB + RB 插入 USB，电源灯闪烁。\r\n\r\n2. 点击升级按钮升级。";
inline constexpr std::u16string_view INSTRUCTION_TEXT_ENGLISH =
    u"1. While the controller is off, press and hold LB + RB and\r\n   connect the controller to "
    u"the PC via a USB cable. The\r\n   power light will blink.\r\n\r\n2. Click USB Update button "
    u"and select firmware file(.dat).";
inline constexpr std::u16string_view SUCCESS_TEXT_CHINESE = u"更新成功！";  // full-width mark
inline constexpr std::u16string_view SUCCESS_TEXT_ENGLISH = u"Updated successful!";
inline constexpr std::u16string_view SUCCESS_MESSAGE_CHINESE = u"更新成功!";  // ASCII mark
inline constexpr std::u16string_view SUCCESS_MESSAGE_ENGLISH = u"Updated successful!";
// Shown in Chinese whatever the UI language.
inline constexpr std::u16string_view FILE_MISMATCH_MESSAGE = u"文件不匹配";
inline constexpr std::u16string_view UPDATE_BUTTON_TEXT = u"USB_Update";
inline constexpr std::u16string_view IMAGE_FILTER_PATTERN = u"*.dat";

// The dialog's line while another program holds the controller (texts of ours, not the table's).
inline constexpr std::u16string_view CONTROLLER_IN_USE_CHINESE = u"另一个程序正在使用手柄。";
inline constexpr std::u16string_view CONTROLLER_IN_USE_ENGLISH =
    u"Another program is using the controller.";
inline constexpr std::u16string_view UPDATE_RUNNING_CHINESE = u"正在更新手柄固件，请勿关机。";
inline constexpr std::u16string_view UPDATE_RUNNING_ENGLISH =
    u"The controller's firmware is being updated: do not shut down.";

std::u16string_view InstructionText(const UiLanguage& language);
std::u16string_view SuccessText(const UiLanguage& language);     // the dialog's static text
std::u16string_view SuccessMessage(const UiLanguage& language);  // the box after a success
std::u16string_view ControllerInUseText(const UiLanguage& language);
// Why the session's end waits (Windows shows it beside the program while an update runs).
std::u16string_view UpdateRunningText(const UiLanguage& language);
// The file dialog's one filter entry: text 3 followed directly by "(*.dat)".
std::u16string ImageFilterDescription(const UiLanguage& language);

}  // namespace tevoro
