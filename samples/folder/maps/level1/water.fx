technique main
{
    pass p0 { lighting = false; }
}
