#pragma once
void send_file();
