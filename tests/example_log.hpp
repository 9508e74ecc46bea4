#pragma once

// The header and request line of the log of a 2 x 2 network with the default
// parameters and an untouched request plane, as the user's documentation
// shows it; the iteration lines follow it in the file.
inline constexpr char kDefaultTwoByTwoLogStart[] =
    "Neural Network V2.0 Log File\n"
    "\n"
    "Network size: 2 rows and 2 columns.\n"
    "Network parameters: A=1250.000, Bias=50.000, Beta=0.020, dt=0.100, Tlpf=3.000 with a minimum of 5 "
    "iterations.\n"
    "Request values from 0.000 to 10.000 using 11 stages.\n"
    "Output from 0.000 to 5.000 Volts using 8 bit(s) resolution.\n"
    "Neural system has a convergence margin of 0.010.\n"
    "VCSEL output ranges between 0.000100 and 0.001500 Watts of optical power.\n"
    "DOE creates a symmetrical cross with 28.000 spots with 60.000% transmission.\n"
    "The detector has a response from 0.000030 to 0.000450 Watts of incident optical power.\n"
    "Detector input from 0.000 to 5.000 Volts using 8 bit(s) resolution.\n"
    "Maximum input voltage noise from -0.010 to 0.010 Volts.\n"
    "\n"
    "R, 0.000, 0.000, 0.000, 0.000\n";
