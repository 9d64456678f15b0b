# The tool's source lists, in one place for the main build and the fuzz
# project (which compiles the same files with its own instrumentation).
# Paths are relative to the top of the tree; prefix them with its path.
set(MTDTEXT_RECORD_SOURCES src/record.cpp src/digits.cpp)
set(MTDTEXT_FLASH_SOURCES src/flash.cpp src/write_plan.cpp src/word_scan.cpp src/mtd_table.cpp src/say.cpp)
set(MTDTEXT_IMAGE_READ_SOURCES src/image/image_read.cpp)
set(MTDTEXT_IMAGE_SOURCES ${MTDTEXT_IMAGE_READ_SOURCES} src/image/image_write.cpp
  src/image/image_file.cpp src/number.cpp)
