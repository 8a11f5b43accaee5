// Screen 26, e-mail.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_email_escape(quorvane_app *app);
