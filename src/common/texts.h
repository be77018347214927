// Texts that several parts of the program show.
#pragma once

namespace common {

// The title of a message box that is given no title of its own.
inline constexpr const char* ProgramTitle = "Qarnel2027SysAdmin";

// The question every close of the administration form asks (Yes/No, title below).
inline constexpr const char* CloseQuestion = "The System Admin program will now Close!\r\nDo you want to Exit the program?";
inline constexpr const char* CloseQuestionTitle = "Qarnel System Admin";

}  // namespace common
