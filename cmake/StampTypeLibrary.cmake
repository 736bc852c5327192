# Copies a type library from the type-library compiler, with the build time that the compiler
# writes into it replaced by the time of tarvon_source_date_epoch() (SourceDateEpoch.cmake).
# Run as:
#   cmake -DPYTHON=PROGRAM -DSOURCE_DIR=DIR -DINPUT=FILE -DOUTPUT=FILE -P StampTypeLibrary.cmake
include("${CMAKE_CURRENT_LIST_DIR}/SourceDateEpoch.cmake")

foreach(variable PYTHON SOURCE_DIR INPUT OUTPUT)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "StampTypeLibrary.cmake: -D${variable}=... is required")
    endif()
endforeach()
tarvon_source_date_epoch(epoch "${SOURCE_DIR}")
execute_process(
    COMMAND "${PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/stamp_type_library.py"
            --epoch "${epoch}" "${INPUT}" "${OUTPUT}"
    COMMAND_ERROR_IS_FATAL ANY)
