# The factory bank's patch text as a generated source, PEL_FACTORY_BANK_CPP,
# which the song compiler's library (native or in the module) is built with so
# that a MIDI file compiles without a patch text of its own.
set(PEL_FACTORY_BANK ${CMAKE_SOURCE_DIR}/banks/gm.txt)
set(PEL_FACTORY_BANK_CPP ${CMAKE_BINARY_DIR}/generated/factory_bank_text.cpp)
# Adding the bank to a tree configured without it reconfigures.
if(EXISTS ${CMAKE_SOURCE_DIR}/banks)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/banks)
endif()
if(NOT EXISTS ${PEL_FACTORY_BANK})
  # A tree without the bank still builds; the compiler then says the bank is missing.
  set(PEL_FACTORY_BANK ${CMAKE_BINARY_DIR}/generated/empty_bank.txt)
  file(WRITE ${PEL_FACTORY_BANK} "")
endif()
add_custom_command(OUTPUT ${PEL_FACTORY_BANK_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PEL_FACTORY_BANK} -DOUTPUT=${PEL_FACTORY_BANK_CPP}
          -DSYMBOL=kFactoryBankText -DELEMENT=char -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${PEL_FACTORY_BANK} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  COMMENT "Embedding the factory bank")
