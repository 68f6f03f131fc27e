// The master 8259 programmable interrupt controller at ports 20h and 21h,
// as the BIOS leaves it: edge-triggered, vector base 08h, fully nested.
#pragma once

#include <cstdint>

namespace machine {

struct Pic8259 {
    uint8_t irr = 0;        // requests not yet acknowledged
    uint8_t isr = 0;        // in service, until an end of interrupt
    uint8_t imr = 0;        // set bit n masks IRQ n
    uint8_t lines = 0;      // level of each IR input, for edge detection
    uint8_t vector_base = 0x08;
    bool read_isr = false;  // OCW3 register select for reads of 20h
    int init_step = 0;      // 0 = operating; 1..3 expecting ICW2..ICW4
    bool expect_icw4 = false;
};

void pic_reset(Pic8259& pic);
void pic_set_line(Pic8259& pic, int irq, bool level);
// The IRQ the CPU would be interrupted by now, or -1.
int pic_pending(const Pic8259& pic);
// INTA: the request becomes in service; returns the vector.
uint8_t pic_acknowledge(Pic8259& pic, int irq);
uint8_t pic_read(Pic8259& pic, uint16_t port);
void pic_write(Pic8259& pic, uint16_t port, uint8_t value);

}  // namespace machine
