# Settings shared by every target of the project, on both builds.

# Warnings are errors in the presets that the test script builds, and only warnings otherwise, so
# that a newer compiler's new warning does not stop a plain build.
option(TARVON_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra)
if(TARVON_WERROR)
    add_compile_options(-Werror)
endif()

if(WIN32)
    # Nothing built for Windows may depend on a MinGW runtime DLL. Without a link time stamp the
    # same sources give the same DLL, and so the same package.
    add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp)
    # Debug information always, for the symbol file kept beside the stripped DLL; it names the
    # source and build folders only relatively, so that where the tree was built changes no byte.
    # GCC tries the last map first: the build folder may lie inside the source folder.
    add_compile_options(-g
        "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
        "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
    # Every function and object in a section of its own, and the sections that nothing reaches
    # dropped by the linker.
    add_compile_options(-ffunction-sections -fdata-sections)
    add_link_options(-Wl,--gc-sections)
    # The DLL needs Windows 6.0 (it imports functions first shipped there) and is, as DLLs are,
    # of the GUI subsystem. Dynamic base, high-entropy addresses and NX are the linker's defaults.
    add_link_options(
        -Wl,--subsystem,windows:6.0
        -Wl,--major-os-version,6 -Wl,--minor-os-version,0)
    # The compiler refuses what the headers declare only for later Windows (not all of it: the
    # runner refuses the rest when it loads the DLL).
    add_compile_definitions(_WIN32_WINNT=0x0600 WINVER=0x0600)
else()
    # The host twin of the library links the engine's static libraries into a shared object,
    # and must unload when freed: unique symbols would pin it in the process.
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-fno-gnu-unique)
    endif()
endif()

# tarvon_count_allocations(TARGET): routes malloc (and calloc, into which the compiler may fuse a
# malloc and the memset after it) and the non-throwing new of everything linked into TARGET
# through the host platform's allocation counter, so that tests can count the engine's heap
# allocations and make one of them fail (platform/testing/heap_control.h). Host builds only.
function(tarvon_count_allocations target)
    target_link_options(${target} PRIVATE
        "LINKER:--wrap=malloc"
        "LINKER:--wrap=calloc"
        "LINKER:--wrap=_ZnwmRKSt9nothrow_t"
        "LINKER:--wrap=_ZnamRKSt9nothrow_t")
endfunction()
