@echo off
rem SPDX-License-Identifier: MIT
rem The Start menu's "Schnittstellen zuordnen": lists the serial ports, then
rem asks which one DRAVN is to use as COM1 and which as COM2. Windows numbers
rem USB adapters COM3 and up, and DRAVN offers COM1 and COM2 only.
setlocal
title Schnittstellen zuordnen
"%~dp0tamix-ports.exe"
echo.
echo DRAVN bietet COM1 und COM2 an. Geben Sie an, welche der Schnittstellen oben
echo als COM1 gelten soll und welche als COM2, etwa COM5 (ohne Eingabe bleibt
echo es, wie es ist).
echo.
set "first="
set /p "first=Welche Schnittstelle ist COM1? "
if defined first "%~dp0tamix-ports.exe" COM1 %first%
set "second="
set /p "second=Welche Schnittstelle ist COM2? "
if defined second "%~dp0tamix-ports.exe" COM2 %second%
echo.
"%~dp0tamix-ports.exe"
echo.
pause
