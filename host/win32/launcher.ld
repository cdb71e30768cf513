/* SPDX-License-Identifier: MIT */
/* Section layout of the native launcher. Every byte of the image counts (its archive starts at
   byte 8480), and with a file alignment of 512 each section and each section header can cost up
   to 511 bytes, so the image has two sections and no more:
     .text   the import tables, the code and the constants: read-only and executable. The loader fills in the import address table
             all the same (it lifts the protection of the table for that), as it does for
             tables that other linkers put among the constants. One section for all of them
             leaves the room behind them to whichever grows.
     .bss    the zero-initialised data, which takes no room in the file.
   There is no initialised writable data: the link fails when there is any. The image is linked
   for its preferred base without relocations: a third section would not fit in front of the
   archive. */
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + __section_alignment__ :
  {
    /* The import directory (closed by a null entry), the lookup tables, the address table, the
       names. The linker takes the image's import directory from the symbols ".idata$2" to
       ".idata$4" and its address table from ".idata$5" to ".idata$6". */
    ".idata$2" = ABSOLUTE(. - __image_base__);
    KEEP(SORT(*)(.idata$2)) KEEP(SORT(*)(.idata$3))
    LONG(0); LONG(0); LONG(0); LONG(0); LONG(0);
    ".idata$4" = ABSOLUTE(. - __image_base__);
    KEEP(SORT(*)(.idata$4))
    ".idata$5" = ABSOLUTE(. - __image_base__);
    KEEP(SORT(*)(.idata$5))
    ".idata$6" = ABSOLUTE(. - __image_base__);
    KEEP(SORT(*)(.idata$6)) KEEP(SORT(*)(.idata$7))
    . = ALIGN(16);
    *(.text) *(SORT(.text$*))
    /* Nothing runs these without a C runtime: the link fails when there are any. */
    __qv_unrun_start = .;
    *(.ctors) *(.ctors.*) *(.dtors) *(.dtors.*) *(.init_array*) *(.fini_array*) *(.tls*)
    *(.CRT*)
    __qv_unrun_end = .;
    *(.rdata) *(SORT(.rdata$*))
    __qv_data_start = .;
    *(.data) *(SORT(.data$*))
    __qv_data_end = .;
  }
  ASSERT(__qv_unrun_end == __qv_unrun_start,
         "static constructors or thread-local data: the launcher has no C runtime to run them")
  ASSERT(__qv_data_end == __qv_data_start,
         "initialised writable data: the launcher's only writable section is .bss")
  .bss BLOCK(__section_alignment__) : { *(.bss) *(SORT(.bss$*)) *(COMMON) }
  /DISCARD/ :
  {
    *(.comment) *(.note*) *(.debug*) *(.zdebug*) *(.gnu.lto_*) *(.drectve)
    *(.xdata) *(.pdata) *(.eh_frame) *(.reloc)
  }
}
