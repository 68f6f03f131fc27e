#pragma once
void send_file();

// Starting values of the sender's state and SendWindow, for a fresh run.
void sender_power_on();
