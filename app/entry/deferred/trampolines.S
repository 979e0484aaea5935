/* One entry point per deferred function (symbols.def). Each jumps through its slot; a slot first
   holds its function's resolver, which keeps every argument register, has binder.cpp load the
   libraries and fill all slots, and then jumps to the function as if it had been called directly,
   variadic ones included. Both the entry points (whose addresses the program may take) and the
   resolvers (reached through the slots) begin with an indirect branch target where the build
   protects control flow, and cet.h marks the object as protected: the linker keeps that mark on
   the program only when every object carries it. */
#include <cet.h>
#define DEFERRED_LIBRARY(index, soname)

        .text
#define DEFERRED_FUNCTION(index, library, name) \
        .globl name; .hidden name; .type name, @function; \
name:   _CET_ENDBR; jmp *quarnelith_deferred_slots+8*index(%rip); .size name, .-name; \
quarnelith_deferred_resolve_##index: _CET_ENDBR; pushq $index; jmp quarnelith_deferred_resolve;
#include "symbols.def"
#undef DEFERRED_FUNCTION

/* On entry the function's index is on the stack, above it the caller's return address, so the
   stack is 16-byte aligned. */
        .type quarnelith_deferred_resolve, @function
quarnelith_deferred_resolve:
        pushq %rax              /* the vector register count of a variadic call */
        pushq %rdi
        pushq %rsi
        pushq %rdx
        pushq %rcx
        pushq %r8
        pushq %r9
        subq $136, %rsp         /* eight vector registers, and 8 bytes to keep the alignment */
        movdqu %xmm0, 0(%rsp)
        movdqu %xmm1, 16(%rsp)
        movdqu %xmm2, 32(%rsp)
        movdqu %xmm3, 48(%rsp)
        movdqu %xmm4, 64(%rsp)
        movdqu %xmm5, 80(%rsp)
        movdqu %xmm6, 96(%rsp)
        movdqu %xmm7, 112(%rsp)
        movq 192(%rsp), %rdi    /* the index */
        call quarnelith_deferred_bind
        movq %rax, %r11
        movdqu 0(%rsp), %xmm0
        movdqu 16(%rsp), %xmm1
        movdqu 32(%rsp), %xmm2
        movdqu 48(%rsp), %xmm3
        movdqu 64(%rsp), %xmm4
        movdqu 80(%rsp), %xmm5
        movdqu 96(%rsp), %xmm6
        movdqu 112(%rsp), %xmm7
        addq $136, %rsp
        popq %r9
        popq %r8
        popq %rcx
        popq %rdx
        popq %rsi
        popq %rdi
        popq %rax
        addq $8, %rsp           /* the index */
        jmp *%r11
        .size quarnelith_deferred_resolve, .-quarnelith_deferred_resolve

        .data
        .balign 8
        .globl quarnelith_deferred_slots
        .hidden quarnelith_deferred_slots
quarnelith_deferred_slots:
#define DEFERRED_FUNCTION(index, library, name) .quad quarnelith_deferred_resolve_##index;
#include "symbols.def"
#undef DEFERRED_FUNCTION

        .section .note.GNU-stack, "", @progbits
