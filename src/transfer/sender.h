// One file send, from the name prompt to the end of the file on the line.
#pragma once
void send_file();

// Starting values of the sender's state and SendWindow, for a fresh run.
void sender_power_on();
