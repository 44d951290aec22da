namespace yeld{}
