/* Section layout of the native launcher. Every byte of the image counts (its archive starts at
   byte 8480), and with a file alignment of 512 each section and each section header can cost up
   to 511 bytes, so the image has three sections and no more:
     .text   code, read-only;
     .idata  the import tables, directory first, the constants and the initialised data,
             writable (the loader fills in the address table); the constants sit here rather
             than beside the code because the code's section is the one that grows, and each
             section is padded on its own;
     .bss    the zero-initialised data, which takes no room in the file.
   The image is linked for its preferred base without relocations: a fourth section would not fit
   in front of the archive. */
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + __section_alignment__ :
  {
    *(.text) *(SORT(.text$*))
    /* Nothing runs these without a C runtime: the link fails when there are any. */
    __qv_unrun_start = .;
    *(.ctors) *(.ctors.*) *(.dtors) *(.dtors.*) *(.init_array*) *(.fini_array*) *(.tls*)
    *(.CRT*)
    __qv_unrun_end = .;
  }
  ASSERT(__qv_unrun_end == __qv_unrun_start,
         "static constructors or thread-local data: the launcher has no C runtime to run them")
  .idata BLOCK(__section_alignment__) :
  {
    /* The import directory (closed by a null entry), the lookup tables, the address table, the
       names. */
    KEEP(SORT(*)(.idata$2)) KEEP(SORT(*)(.idata$3))
    LONG(0); LONG(0); LONG(0); LONG(0); LONG(0);
    KEEP(SORT(*)(.idata$4))
    __IAT_start__ = .;
    KEEP(SORT(*)(.idata$5))
    __IAT_end__ = .;
    KEEP(SORT(*)(.idata$6)) KEEP(SORT(*)(.idata$7))
    *(.rdata) *(SORT(.rdata$*))
    *(.data) *(SORT(.data$*))
  }
  .bss BLOCK(__section_alignment__) : { *(.bss) *(SORT(.bss$*)) *(COMMON) }
  /DISCARD/ :
  {
    *(.comment) *(.note*) *(.debug*) *(.zdebug*) *(.gnu.lto_*) *(.drectve)
    *(.xdata) *(.pdata) *(.eh_frame) *(.reloc)
  }
}
