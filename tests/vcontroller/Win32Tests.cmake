# The Windows build's side of the virtual controller: the Win32 dialog test program. It runs under
# wine against the Linux build's harness, so the Linux build's CTest starts it
# (vcontroller_dialog_win32, skipped until this program is built).
if(NOT TARGET tevoro_dialog_win32 OR NOT TARGET tevoro_device_win32)
    return()
endif()
add_executable(vcontroller_dialog_win32_test VirtualDialogWin32Test.cpp)
target_link_libraries(vcontroller_dialog_win32_test PRIVATE
    tevoro_dialog_win32 tevoro_device_win32 GTest::gtest GTest::gtest_main tevoro_warnings)
target_include_directories(vcontroller_dialog_win32_test PRIVATE
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
tevoro_add_win32_resources(vcontroller_dialog_win32_test vcontroller_dialog_win32_test
    "Tevoro Update dialog tests (virtual controller)")
