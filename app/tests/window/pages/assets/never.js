// Never asks to be shown: the program's fallback shows the window.
document.getElementById('out').textContent = 'waiting for the fallback';
