; SPDX-License-Identifier: MIT
; Start-up of the 16-bit launcher, the 16-bit helper for DOS calls, and the thunk through which
; the 32-bit code calls 16-bit functions.
;
; The task file holds one code segment: this image, linked at offset 0. Windows starts it in
; 16 bits at QvStart16, which initialises the task, checks for 386 enhanced mode, allocates one
; fixed global block (the arena), copies the image into it and makes selectors over it: a 32-bit
; code and a 32-bit data selector with the block's base, so that offsets in the image are the
; addresses of the 32-bit code, and two 16-bit scratch selectors through which buffers anywhere
; in the arena are handed to Windows. The 32-bit code then runs on a stack in the arena; every call
; to Windows or DOS goes back to the task's own 16-bit stack (QvCall16).

extern QvImageEnd, QvArenaEnd, QvStackTop, QvMain32
global QvStart16

section .note.GNU-stack noalloc noexec nowrite progbits

; Import slots: the ordinal and the module's number (1 KERNEL, 2 USER, 3 KEYBOARD); the loader
; replaces each slot by the function's 16:16 address.
%macro IMPORT 3
global QvImport_%1
QvImport_%1: dw %3, %2
%endmacro

section .qvstart progbits alloc exec write align=4

; The image header, read by the NE writer and by the start-up below.
QvHeader:
    db "QV16"
    dd QvImageEnd             ; 4: bytes of the image
    dd QvArenaEnd             ; 8: bytes of the arena
    dd QvStart16              ; 12: the 16-bit entry point
    dd QvImports              ; 16: the import table
    dd QvImportsEnd           ; 20
    dd QvStackTop             ; 24: the 32-bit stack's top
    dd QvMain32               ; 28: the 32-bit entry point

; Filled in by the start-up in the arena's copy of the image.
global QvStack16, QvInstance, QvDos16, QvArenaBase, QvScratch, QvData32
QvStack16:   dd 0, 0          ; the task's stack for calls into Windows: SP (32 bits), SS
QvInstance:  dd 0             ; the task's instance handle
QvDos16:     dd 0             ; 16:16 address of QvDos21
QvArenaBase: dd 0             ; linear address of the arena
QvScratch:   dw 0, 0          ; two 16-bit data selectors for buffers handed to Windows
QvData32:    dd 0             ; the 32-bit data selector
QvSavedEsp:  dd 0             ; the 32-bit stack pointer while a 16-bit function runs
QvFarTarget: dd 0             ; the 16:16 address being called

QvImports:
IMPORT InitTask, 1, 91
IMPORT WaitEvent, 1, 30
IMPORT InitApp, 2, 5
IMPORT GetWinFlags, 1, 132
IMPORT GlobalAlloc, 1, 15
IMPORT GlobalLock, 1, 18
IMPORT MessageBox, 2, 1
IMPORT GetWindowsDirectory, 1, 134
IMPORT GetModuleFileName, 1, 49
IMPORT OpenFile, 1, 74
IMPORT _lclose, 1, 81
IMPORT _lread, 1, 82
IMPORT _llseek, 1, 84
IMPORT WinExec, 1, 166
IMPORT SetSelectorBase, 1, 187
IMPORT AnsiUpper, 2, 431
IMPORT AnsiToOem, 3, 5
IMPORT OemToAnsi, 3, 6
QvImportsEnd:

WfEnhanced      equ 0020h
GmemFixedZero   equ 0040h     ; GMEM_FIXED | GMEM_ZEROINIT
MbIconStop      equ 0010h
MbSystemModal   equ 1000h
SelectorCount   equ 4         ; data, code, two scratch

bits 16

; Entered by Windows with nothing pushed. Exit codes as the main flow's start-up has them: 255
; when the task cannot start, 203 when the arena cannot be had.
QvStart16:
    call far [cs:QvImport_InitTask]
    test ax, ax
    jz .startFailed
    mov bp, sp
    sub sp, 12                ; [bp-2] instance, [bp-4] block, [bp-8] base, [bp-10] first selector
    mov [bp-2], di
    xor ax, ax
    push ax
    call far [cs:QvImport_WaitEvent]
    push word [bp-2]
    call far [cs:QvImport_InitApp]
    test ax, ax
    jz .startFailed
    ; 32-bit segments need a 386 and the enhanced mode's memory manager.
    call far [cs:QvImport_GetWinFlags]
    test al, WfEnhanced
    jz .notEnhanced

    mov ax, GmemFixedZero
    push ax
    push word [cs:QvHeader + 10]
    push word [cs:QvHeader + 8]
    call far [cs:QvImport_GlobalAlloc]
    test ax, ax
    jz .noMemory
    push ax
    call far [cs:QvImport_GlobalLock]
    test dx, dx
    jz .noMemory
    mov [bp-4], dx
    mov bx, dx
    mov ax, 0006h             ; DPMI: the block's linear base in CX:DX
    int 31h
    jc .noMemory
    mov [bp-8], dx
    mov [bp-6], cx
    xor ax, ax                ; DPMI: allocate the selectors
    mov cx, SelectorCount
    int 31h
    jc .noMemory
    mov [bp-10], ax
    mov ax, 0003h             ; DPMI: the step from one selector to the next
    int 31h
    mov [bp-12], ax

    ; Each selector: base, limit, access rights at the task's own privilege level.
    mov bx, [bp-10]
    xor si, si
.nextSelector:
    mov ax, 0007h
    mov cx, [bp-6]
    mov dx, [bp-8]
    int 31h
    jc .noMemory
    mov ax, 0008h
    mov cx, 0
    mov dx, 0FFFFh            ; the scratch selectors: 64 KiB, moved onto each buffer
    cmp si, 2
    jae .limitSet
    mov cx, [cs:QvHeader + 10]
    mov dx, [cs:QvHeader + 8]
    sub dx, 1
    sbb cx, 0
.limitSet:
    int 31h
    jc .noMemory
    mov ax, cs
    and ax, 3
    mov cl, 5
    shl al, cl
    or al, [cs:.rights + si]
    mov cl, al
    mov ch, [cs:.bigRights + si]
    mov ax, 0009h
    int 31h
    jc .noMemory
    add bx, [bp-12]
    inc si
    cmp si, SelectorCount
    jb .nextSelector

    ; The image into the arena, and what the 32-bit code needs to know.
    mov ax, [bp-10]
    mov es, ax
    push ds
    push cs
    pop ds
    xor si, si
    xor di, di
    mov cx, [cs:QvHeader + 4]
    cld
    rep movsb
    pop ds
    mov ax, [bp-2]
    mov [es:QvInstance], ax
    mov word [es:QvDos16], QvDos21
    mov [es:QvDos16 + 2], cs
    mov ax, [bp-8]
    mov [es:QvArenaBase], ax
    mov ax, [bp-6]
    mov [es:QvArenaBase + 2], ax
    mov ax, [bp-10]
    mov [es:QvData32], ax
    add ax, [bp-12]
    mov bx, ax                ; the code selector
    add ax, [bp-12]
    mov [es:QvScratch], ax
    add ax, [bp-12]
    mov [es:QvScratch + 2], ax
    mov [es:QvStack16], sp
    mov [es:QvStack16 + 4], ss

    ; Over to 32 bits: DS = ES = SS = the data selector, ESP at the arena's stack.
    mov ax, es
    mov ds, ax
    mov ss, ax
    mov esp, [QvHeader + 24]
    movzx ebx, bx
    push ebx
    push dword [QvHeader + 28]
    o32 retf

.notEnhanced:
    xor ax, ax
    push ax
    push cs
    push word .enhancedText
    push cs
    push word .caption
    mov ax, MbIconStop
    push ax
    call far [cs:QvImport_MessageBox]
.startFailed:
    mov ax, 4CFFh
    int 21h

.noMemory:
    xor ax, ax
    push ax
    push cs
    push word .memoryText
    push cs
    push word .empty
    mov ax, MbSystemModal | MbIconStop
    push ax
    call far [cs:QvImport_MessageBox]
    mov ax, 4CCBh
    int 21h

.rights:    db 92h, 9Ah, 92h, 92h  ; data, code (readable), data, data
.bigRights: db 40h, 40h, 00h, 00h  ; 32-bit data and code; 16-bit scratch
.caption:   db "Quorvane Setup"
.empty:     db 0
.enhancedText: db "This program needs Windows in 386 enhanced mode.", 0
.memoryText:   db "Runtime error 203 at 0001:0000.", 0

; DOS for the 32-bit code: a far Pascal function of the registers AX, BX, CX, DX, DS, DI, ES
; (pushed in this order) that calls INT 21h. Returns AX, and DX = FFFFh when carry was set.
QvDos21:
    push bp
    mov bp, sp
    push ds
    push si
    push di
    mov ax, [bp+18]
    mov bx, [bp+16]
    mov cx, [bp+14]
    mov dx, [bp+12]
    mov di, [bp+8]
    mov es, [bp+6]
    mov ds, [bp+10]
    int 21h
    sbb dx, dx
    pop di
    pop si
    pop ds
    pop bp
    retf 14

bits 32
section .text

; uint32_t QvCall16(uint32_t target, uint32_t count, const uint16_t* words)
; Calls the 16:16 function `target` on the task's 16-bit stack after pushing `count` words (the
; Pascal arguments, first argument first; a far pointer as selector then offset, a 32-bit value
; as high then low word). Returns DX:AX. Windows keeps SI, DI and BP but not their high halves,
; so all of EBX, ESI, EDI and EBP are kept here; ES = DS and DF = 0 again on return.
global QvCall16
QvCall16:
    push ebp
    push ebx
    push esi
    push edi
    mov eax, [esp+20]
    mov [QvFarTarget], eax
    mov ecx, [esp+24]
    mov esi, [esp+28]
    mov [QvSavedEsp], esp
    lss esp, [QvStack16]
    test ecx, ecx
    jz .call
.push:
    push word [esi]
    add esi, 2
    dec ecx
    jnz .push
.call:
    call far word [QvFarTarget]
    mov ecx, [cs:QvData32]
    mov ss, ecx
    mov esp, [cs:QvSavedEsp]
    mov ds, ecx
    mov es, ecx
    cld
    shl edx, 16
    mov dx, ax
    mov eax, edx
    pop edi
    pop esi
    pop ebx
    pop ebp
    ret
