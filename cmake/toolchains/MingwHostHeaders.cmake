# CLI11 and nlohmann-json are header-only: the cross-build uses Debian's headers of the build
# machine. Only their own folders are made visible (never all of /usr/include, whose C headers
# would shadow mingw's), and the imported targets are defined before find_package looks for them.
set(_tevoro_host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(_dir CLI nlohmann)
    if(NOT EXISTS /usr/include/${_dir})
        message(FATAL_ERROR "/usr/include/${_dir} is missing: run scripts/setup.sh")
    endif()
    file(MAKE_DIRECTORY ${_tevoro_host_headers})
    file(CREATE_LINK /usr/include/${_dir} ${_tevoro_host_headers}/${_dir} SYMBOLIC)
endforeach()

foreach(_target CLI11::CLI11 nlohmann_json::nlohmann_json)
    if(NOT TARGET ${_target})
        add_library(${_target} INTERFACE IMPORTED GLOBAL)
        set_target_properties(${_target} PROPERTIES
            INTERFACE_INCLUDE_DIRECTORIES ${_tevoro_host_headers})
    endif()
endforeach()
# Their package files then only check the version and find the targets already there.
set(CLI11_DIR /usr/share/cmake/CLI11 CACHE PATH "" FORCE)
set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json CACHE PATH "" FORCE)
