module sms-standin

go 1.19
