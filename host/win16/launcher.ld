/* SPDX-License-Identifier: MIT */
/* Layout of the 16-bit launcher's image and of the arena it runs in. The image is linked at
   offset 0: the start-up copies it to the start of the arena, whose selectors have the arena's
   base, so these offsets are the 32-bit code's addresses.
     0        the image: header, start-up and import slots (.qvstart), code, constants, data;
              the whole image is the task's one code segment (the loader fills in the slots);
     then     the zero-initialised data (the arena is allocated zeroed);
     then     the 32-bit stack, up to QvStackTop;
     0xC000   the heap, up to QvArenaEnd: the name copies and the extraction's two work buffers.
   The heap starts low enough that the first work buffer lies across the 64 KiB line and the
   second above it: Windows sees each buffer through a selector of its own. */
QvHeapSize = 0x10800;
QvStackMin = 0x4000;

SECTIONS
{
  . = 0;
  .image 0 :
  {
    KEEP(*(.qvstart))
    *(.text) *(.text.*)
    *(.rodata) *(.rodata.*)
    *(.data) *(.data.*)
    __qv_unrun_start = .;
    *(.ctors) *(.ctors.*) *(.dtors) *(.dtors.*) *(.init_array*) *(.fini_array*) *(.tbss*)
    *(.tdata*)
    __qv_unrun_end = .;
    . = ALIGN(4);
  }
  ASSERT(__qv_unrun_end == __qv_unrun_start,
         "static constructors or thread-local data: the launcher has no C runtime to run them")
  QvImageEnd = .;
  .bss (NOLOAD) : { *(.bss) *(.bss.*) *(COMMON) . = ALIGN(16); }
  QvBssEnd = .;
  QvStackTop = 0xC000;
  QvHeapStart = QvStackTop;
  QvArenaEnd = QvHeapStart + QvHeapSize;
  ASSERT(QvBssEnd + QvStackMin <= QvStackTop, "the image and its data leave too little stack")
  /DISCARD/ :
  {
    *(.comment) *(.note*) *(.debug*) *(.gnu.lto_*) *(.eh_frame*) *(.rel.*) *(.got*) *(.plt*)
    *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
  }
}
