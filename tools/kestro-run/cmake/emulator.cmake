# The emulator that runs this target's programs on another machine (the
# armhf build on a PC); empty where they run themselves. Two forms of one
# setting:
#   kestro_run_emulator   the command as configured, built into kestro-run
#                         as its default for the programs it starts;
#   kestro_test_emulator  the same with its program's full path, for the
#                         tests that start programs through it.
set(kestro_run_emulator "")
set(kestro_test_emulator "")
if(CMAKE_CROSSCOMPILING_EMULATOR AND NOT CMAKE_CROSSCOMPILING_EMULATOR STREQUAL "env")
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " kestro_run_emulator)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator_program)
  find_program(emulator_path ${emulator_program})
  list(SUBLIST CMAKE_CROSSCOMPILING_EMULATOR 1 -1 emulator_args)
  list(JOIN emulator_args " " emulator_args)
  set(kestro_test_emulator "${emulator_path} ${emulator_args}")
endif()
