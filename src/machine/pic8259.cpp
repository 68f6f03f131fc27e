#include "machine/pic8259.h"

namespace machine {

void pic_reset(Pic8259& pic) {
    pic = Pic8259{};
    // What a PC BIOS leaves unmasked: timer, keyboard, cascade, floppy.
    pic.imr = 0xB8;
}

void pic_set_line(Pic8259& pic, int irq, bool level) {
    uint8_t bit = uint8_t(1u << irq);
    bool was = pic.lines & bit;
    if (level && !was) pic.irr |= bit;  // edge-triggered: the rising edge requests
    if (!level) pic.irr &= uint8_t(~bit);  // a request withdrawn before INTA is gone
    pic.lines = level ? (pic.lines | bit) : (pic.lines & uint8_t(~bit));
}

int pic_pending(const Pic8259& pic) {
    uint8_t requests = pic.irr & uint8_t(~pic.imr);
    if (!requests) return -1;
    for (int irq = 0; irq < 8; irq++) {
        uint8_t bit = uint8_t(1u << irq);
        if (pic.isr & bit) return -1;  // fully nested: nothing of lower priority
        if (requests & bit) return irq;
    }
    return -1;
}

uint8_t pic_acknowledge(Pic8259& pic, int irq) {
    uint8_t bit = uint8_t(1u << irq);
    pic.irr &= uint8_t(~bit);
    pic.isr |= bit;
    return uint8_t(pic.vector_base + irq);
}

uint8_t pic_read(Pic8259& pic, uint16_t port) {
    if (port == 0x21) return pic.imr;
    return pic.read_isr ? pic.isr : pic.irr;
}

void pic_write(Pic8259& pic, uint16_t port, uint8_t value) {
    if (port == 0x20) {
        if (value & 0x10) {  // ICW1 starts initialisation
            pic.init_step = 1;
            pic.expect_icw4 = value & 0x01;
            pic.imr = 0;
            pic.isr = 0;
            pic.irr = 0;
            return;
        }
        if (value & 0x08) {  // OCW3
            if (value & 0x02) pic.read_isr = value & 0x01;
            return;
        }
        // OCW2
        uint8_t command = value & 0xE0;
        if (command == 0x20) {  // non-specific EOI: the highest priority in service
            for (int irq = 0; irq < 8; irq++) {
                if (pic.isr & (1u << irq)) {
                    pic.isr &= uint8_t(~(1u << irq));
                    break;
                }
            }
        } else if (command == 0x60) {  // specific EOI
            pic.isr &= uint8_t(~(1u << (value & 7)));
        }
        return;
    }
    // port 21h
    switch (pic.init_step) {
    case 1:
        pic.vector_base = value & 0xF8;
        pic.init_step = 2;
        return;
    case 2:  // ICW3: cascade wiring, nothing to model
        pic.init_step = pic.expect_icw4 ? 3 : 0;
        return;
    case 3:
        pic.init_step = 0;
        return;
    default:
        pic.imr = value;
    }
}

}  // namespace machine
